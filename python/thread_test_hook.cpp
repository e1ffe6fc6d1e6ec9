/*
 * Adds a test function to the module that starts a detached thread and marks it as ours only after
 * a delay.
 */
#include "python/thread_test_hook.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/util/our_threads.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/unlisted_function.hpp"

namespace drovek::python {

namespace {

PyObject* start_thread_of_ours(PyObject*, PyObject* argument) {
  return bind::guarded([argument] {
    // Converted before the thread starts, while the interpreter lock is held; the thread gets a
    // plain copy and touches no Python object.
    const auto hold = std::chrono::duration<double>(bind::from_py<double>(argument));
    try {
      // Not start_our_thread: the thread enters the registry only after the hold.
      std::thread([hold] {
        std::this_thread::sleep_for(hold);
        // The mark lives as long as the thread, since pause() returns after a handled signal and
        // the loop waits again.
        const util::OurThreadMark ours;
        while (true) pause();
      }).detach();
    } catch (const std::system_error& error) {
      bind::raise_runtime_error(error.what());
    }
    Py_RETURN_NONE;
  });
}

// Static because a Python function object points to its definition instead of copying it.
PyMethodDef g_definition = {"_start_thread_of_ours_for_tests", &start_thread_of_ours, METH_O, nullptr};

}  // namespace

void add_thread_test_hook(PyObject* module) {
  bind::add_unlisted_function(module, &g_definition);
}

}  // namespace drovek::python
