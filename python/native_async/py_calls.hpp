#pragma once
// Small helpers for calling into the Python package from native code. All
// of them need the interpreter lock and throw bind::PythonErrorSet when a
// call raises. A call that runs Python code goes through
// bind::calling_python, as the thread may be one of ours.
#include "python/bind/python.hpp"

#include <string>

#include "python/bind/errors.hpp"
#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

// The module, imported (Python caches it).
bind::Ref import_module(const char* module);
// `module.attr`, importing the module.
bind::Ref import_attr(const char* module, const char* attr);

// Calls `method` of the package's asynchronous executor with no arguments
// (none: nothing to call); a failure is logged as a warning.
void call_async_executor(PyObject* executor, const char* method);

// An exception taken off the interpreter, normalized; `traceback` may be empty.
struct CaughtError {
  bind::Ref type;
  bind::Ref value;
  bind::Ref traceback;
};

// Takes the pending exception (there must be one) off the interpreter.
CaughtError fetch_error();
// Turns the C++ exception in flight into a pending Python one and takes it:
// for catch blocks around bodies that throw the binding layer's exceptions.
CaughtError fetch_current_exception();
void restore_error(CaughtError error);

// "<qualified type name>: <str(value)>", or "<name>: <exception str() failed>".
std::string exception_text(PyObject* value);

// A str as UTF-8 text; a character with no UTF-8 form (a lone surrogate) is
// written as its backslash escape, as the package writes a task's error, so
// that the text around it is kept. Throws when the str cannot be read.
std::string utf8_text(PyObject* text);

}  // namespace drovek::python
