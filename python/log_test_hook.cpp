/*
 * Lets a Python test push one record into the core's log, either on the calling thread or on a
 * fresh native one. With the log bridge installed, the first way reaches the logger at once and
 * the second goes through the bridge's queue.
 */
#include "python/log_test_hook.hpp"

#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/util/our_threads.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/unlisted_function.hpp"

namespace drovek::python {

namespace {

log::Level level_named(const std::string& name) {
  if (name == "trace") return log::Level::Trace;
  if (name == "debug") return log::Level::Debug;
  if (name == "info") return log::Level::Info;
  if (name == "warn") return log::Level::Warn;
  if (name == "error") return log::Level::Error;
  // Must not return, since no level is left to give back; names match exactly, so "INFO" ends up
  // here.
  bind::raise_value_error("unknown level '" + name + "'");
}

PyObject* emit_for_tests(PyObject*, PyObject* args) {
  return bind::guarded([args] {
    // PyTuple_GET_ITEM checks no bounds, so the count is settled first.
    if (PyTuple_GET_SIZE(args) != 4) bind::raise_type_error("expected (level, target, message, from_native_thread)");
    log::Level level = level_named(bind::from_py<std::string>(PyTuple_GET_ITEM(args, 0)));
    auto target = bind::from_py<std::string>(PyTuple_GET_ITEM(args, 1));
    auto message = bind::from_py<std::string>(PyTuple_GET_ITEM(args, 2));
    bool from_native_thread = bind::from_py<bool>(PyTuple_GET_ITEM(args, 3));
    if (from_native_thread) {
      // A thread that never held the interpreter lock, like a pool thread.
      bind::without_gil([&] { util::start_our_thread([&] { log::emit(level, target, message); }).join(); });
    } else {
      // This thread holds the interpreter lock, so the bridge delivers any older queued records
      // first, then this one.
      log::emit(level, target, message);
    }
    Py_RETURN_NONE;
  });
}

// The function object keeps a pointer to this definition, hence the static storage.
PyMethodDef g_definition = {"_emit_core_log_for_tests", &emit_for_tests, METH_VARARGS, nullptr};

}  // namespace

void add_log_test_hook(PyObject* module) {
  bind::add_unlisted_function(module, &g_definition);
}

}  // namespace drovek::python
