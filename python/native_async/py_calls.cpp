/*
 * Runs Python calls and turns their failures into values C++ can hold or log. A failed call leaves
 * an exception pending in the interpreter; fetch_error takes it off as owned references, and
 * fetch_current_exception does the same after converting a C++ exception in flight. exception_text
 * then builds the log line from the exception's value.
 */
#include "python/native_async/py_calls.hpp"

#include "core/log.hpp"
#include "python/bind/errors.hpp"

namespace drovek::python {

bind::Ref import_module(const char* module) {
  return bind::check(bind::calling_python([module] { return PyImport_ImportModule(module); }));
}

bind::Ref import_attr(const char* module, const char* attr) {
  bind::Ref imported = import_module(module);
  return bind::check(PyObject_GetAttrString(imported.get(), attr));
}

void call_async_executor(PyObject* executor, const char* method) {
  if (executor == nullptr) return;
  // The temporary reference drops the method's result at once; it is empty only when the call
  // raised.
  if (bind::Ref::steal(bind::calling_python([&] { return PyObject_CallMethod(executor, method, nullptr); }))) return;
  CaughtError error = fetch_error();
  log::warn("drovek::worker", "[drovek] async executor {} failed: {}", method, exception_text(error.value.get()));
}

CaughtError fetch_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // PyErr_Fetch hands the traceback over separately; attached here, it stays with the value when
  // that is passed on alone.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return {bind::Ref::steal(type), bind::Ref::steal(value), bind::Ref::steal(traceback)};
}

CaughtError fetch_current_exception() {
  bind::set_python_error_from_current_exception();
  return fetch_error();
}

void restore_error(CaughtError error) {
  // PyErr_Restore steals all three references, so ownership is released to it.
  PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

namespace {

std::string text_of(PyObject* object) {
  if (object == nullptr) return {};
  try {
    return utf8_text(object);
  } catch (const bind::PythonErrorSet&) {
    PyErr_Clear();
    return {};
  }
}

}  // namespace

std::string utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  bind::Ref escaped = bind::check(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(escaped.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

std::string exception_text(PyObject* value) {
  if (value == nullptr) return "<unknown error>";
  bind::Ref name = bind::Ref::steal(PyType_GetQualName(Py_TYPE(value)));
  std::string type_name = name ? text_of(name.get()) : std::string(Py_TYPE(value)->tp_name);
  // Cleared before PyObject_Str, which must not run with an exception pending.
  if (!name) PyErr_Clear();
  bind::Ref text = bind::Ref::steal(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return type_name + ": <exception str() failed>";
  }
  return type_name + ": " + text_of(text.get());
}

}  // namespace drovek::python
