#include "python/our_python_threads.hpp"

#include <initializer_list>

#include "core/util/our_threads.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"
#include "python/bind/unlisted_function.hpp"

namespace drovek::python {

namespace {

PyObject* enter(PyObject*, PyObject*) {
  util::enter_our_threads();
  Py_RETURN_NONE;
}

PyObject* leave(PyObject*, PyObject*) {
  util::leave_our_threads();
  Py_RETURN_NONE;
}

PyObject* started(PyObject*, PyObject*) { return PyBool_FromLong(util::our_threads_started() ? 1 : 0); }

PyMethodDef g_enter = {"_enter_our_threads", &enter, METH_NOARGS, nullptr};
PyMethodDef g_leave = {"_leave_our_threads", &leave, METH_NOARGS, nullptr};
PyMethodDef g_started = {"_our_threads_started", &started, METH_NOARGS, nullptr};

}  // namespace

void add_our_thread_functions(PyObject* module) {
  for (PyMethodDef* definition : {&g_enter, &g_leave, &g_started}) bind::add_unlisted_function(module, definition);
}

}  // namespace drovek::python
