#include "python/our_python_threads.hpp"

#include <initializer_list>

#include "core/util/our_threads.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"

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
  for (PyMethodDef* definition : {&g_enter, &g_leave, &g_started}) {
    bind::Ref function = bind::check(PyCFunction_New(definition, nullptr));
    bind::check_status(PyObject_SetAttrString(module, definition->ml_name, function.get()));
  }
}

}  // namespace drovek::python
