#include "python/bind/errors.hpp"

#include <exception>

namespace drovek::bind {

PyObject* internal_error_type() {
  // Lives for the process like the class objects; only touched with the GIL.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("drovek._drovek.InternalError",
                                     "An invariant of the native core did not hold.", PyExc_BaseException, nullptr);
  }
  return type;
}

std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);
  if (!owned_value) return "unknown error";
  std::string text = reinterpret_cast<PyTypeObject*>(owned_type.get())->tp_name;
  if (PyObject* message = PyObject_Str(owned_value.get())) {
    if (const char* utf8 = PyUnicode_AsUTF8(message)) text += std::string(": ") + utf8;
    Py_DECREF(message);
  }
  PyErr_Clear();
  return text;
}

void add_note_to_current_error(const std::string& note) {
  // 3.11 has no C entry point for notes; BaseException.add_note does the job.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyObject* result = PyObject_CallMethod(value, "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size()));
    // A note that cannot be added must not replace the real error.
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
  }
  PyErr_Restore(type, value, traceback);
}

namespace {

void set_internal_error(const char* message) noexcept {
  PyObject* type = internal_error_type();
  if (type == nullptr) Py_FatalError("uncaught panic at ffi boundary");
  PyErr_SetString(type, message);
}

}  // namespace

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) set_internal_error("a Python error was reported but none is set");
  } catch (const Raise& raised) {
    // An exception whose text is empty would tell its reader nothing.
    PyErr_SetString(raised.type, raised.message.empty() ? "no message came with the failure" : raised.message.c_str());
  } catch (const std::exception& error) {
    set_internal_error(*error.what() != '\0' ? error.what() : "a C++ exception with no message");
  } catch (...) {
    set_internal_error("unknown C++ exception");
  }
}

}  // namespace drovek::bind
