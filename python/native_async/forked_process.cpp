#include "python/native_async/forked_process.hpp"

#include <cstdio>

#include "python/bind/interpreter_end.hpp"

namespace drovek::python {

void leave_forked_process(PyObject* task) {
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  if (type != nullptr) {
    PyErr_NormalizeException(&type, &error, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(error, traceback);
  }
  // Nothing here is released: the process ends in this call.
  PyObject* module = PyImport_ImportModule("drovek.task_forks");
  if (module != nullptr) {
    bind::calling_python([&] {
      return PyObject_CallMethod(module, "leave", "OO", error != nullptr ? error : Py_None,
                                 task != nullptr ? task : Py_None);
    });
  }
  // Only a package that cannot be reached returns here.
  PyErr_Print();
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace drovek::python
