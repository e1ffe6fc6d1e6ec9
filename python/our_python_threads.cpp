/*
 * Lets Python code enter and leave the native registry of threads and read the signal masks that
 * go with it. Entering turns a Python sequence of signal numbers into a native mask, notes it and
 * then registers the calling thread; the two mask functions go the other way, from a native mask
 * to a Python list. The functions keep no state here: it lives behind the util calls, and a static
 * table entry for each is added to the module at the end.
 */
#include "python/our_python_threads.hpp"

#include <signal.h>

#include <initializer_list>

#include "core/util/our_threads.hpp"
#include "core/util/thread_signals.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"
#include "python/bind/unlisted_function.hpp"

namespace drovek::python {

namespace {

// The signals `mask` blocks, as a list of their numbers.
PyObject* signal_list(const sigset_t& mask) {
  bind::Ref list = bind::check(PyList_New(0));
  // Signal numbers start at 1. Comparing with 1 also skips numbers for which sigismember answers
  // -1 as invalid.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) != 1) continue;
    bind::Ref number = bind::check(PyLong_FromLong(signal));
    bind::check_status(PyList_Append(list.get(), number.get()));
  }
  // The caller gets the only reference; had a step above thrown, the Ref would have dropped the
  // list.
  return list.release();
}

PyObject* application_signals(PyObject*, PyObject*) {
  return bind::guarded([] { return signal_list(util::application_signals()); });
}

PyObject* our_thread_signals(PyObject*, PyObject*) {
  return bind::guarded([] { return signal_list(util::our_thread_signals()); });
}

// `application`: the signals the application's code blocks on this thread.
PyObject* enter(PyObject*, PyObject* application) {
  return bind::guarded([application]() -> PyObject* {
    sigset_t mask;
    sigemptyset(&mask);
    // The whole sequence is read before the util calls below, so an item that is not a number
    // raises while the thread is still unregistered.
    bind::Ref numbers = bind::check(PySequence_Fast(application, "a list of signal numbers"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(numbers.get()); ++i) {
      const long signal = PyLong_AsLong(PySequence_Fast_GET_ITEM(numbers.get(), i));
      // PyLong_AsLong answers -1 both for a failure and for a real -1; only a pending error tells
      // them apart.
      if (signal == -1 && PyErr_Occurred()) throw bind::PythonErrorSet();
      sigaddset(&mask, static_cast<int>(signal));
    }
    util::note_application_signals(mask);
    util::enter_our_threads();
    Py_RETURN_NONE;
  });
}

PyObject* leave(PyObject*, PyObject*) {
  util::leave_our_threads();
  Py_RETURN_NONE;
}

PyObject* started(PyObject*, PyObject*) { return PyBool_FromLong(util::our_threads_started() ? 1 : 0); }

// A Python function object keeps a pointer to its definition, so these entries need static
// storage.
PyMethodDef g_enter = {"_enter_our_threads", &enter, METH_O, nullptr};
PyMethodDef g_application_signals = {"_application_signals", &application_signals, METH_NOARGS, nullptr};
PyMethodDef g_our_thread_signals = {"_our_thread_signals", &our_thread_signals, METH_NOARGS, nullptr};
PyMethodDef g_leave = {"_leave_our_threads", &leave, METH_NOARGS, nullptr};
PyMethodDef g_started = {"_our_threads_started", &started, METH_NOARGS, nullptr};

}  // namespace

void add_our_thread_functions(PyObject* module) {
  for (PyMethodDef* definition : {&g_enter, &g_leave, &g_started, &g_application_signals, &g_our_thread_signals}) bind::add_unlisted_function(module, definition);
}

}  // namespace drovek::python
