#include "python/bind/class_builder.hpp"

#include <cstring>

namespace drovek::bind {

std::string short_class_name(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot == nullptr ? name : dot + 1;
}

PyTypeObject* build_type(const char* name, const char* doc, int basic_size, destructor dealloc, PyMethodDef* methods,
                         PyGetSetDef* getters, newfunc constructor, reprfunc repr) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getters},
  };
  if (constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(constructor)});
  if (repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without this flag a heap type inherits object's constructor and Python
  // could create an instance holding no native value.
  if (constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec = {name, basic_size, 0, flags, slots.data()};
  if (std::strchr(name, '.') != nullptr) return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());

  // A bare class name is deliberate, but this interpreter warns about it at
  // creation, and under "-W error" that warning would fail the import.
  Ref warnings = check(PyImport_ImportModule("warnings"));
  Ref guard = check(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  Ref entered = check(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  Ref type;
  Ref ignored = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  if (ignored) type = Ref::steal(PyType_FromSpec(&spec));
  PyObject *error_type = nullptr, *error_value = nullptr, *error_traceback = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  Ref exited = Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (error_type != nullptr) {
    PyErr_Restore(error_type, error_value, error_traceback);
    throw PythonErrorSet{};
  }
  if (!exited) throw PythonErrorSet{};
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace drovek::bind
