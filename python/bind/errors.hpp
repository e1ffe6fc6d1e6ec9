#pragma once
// How C++ bodies report failure to the interpreter. A body either throws
// PythonErrorSet (a C API call already set the Python exception) or Raise (an
// exception type and message still to be set). Anything else escaping a body
// is an internal failure and surfaces as InternalError, which derives from
// BaseException so that an application's `except Exception` does not swallow
// a broken invariant of ours.
#include "python/bind/python.hpp"

#include <string>
#include <utility>

#include "core/result.hpp"
#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"

namespace drovek::bind {

struct PythonErrorSet {};
// A text argument held a NUL character (ValueError "embedded null
// character" is set): the binder, which knows the argument, says which in
// the message itself.
struct NulInText : PythonErrorSet {};
// A job's call given as something that is not bytes-like (a TypeError is
// set): the binder says in the message which argument, or which argument's
// item, it was. `refused` is only compared, never used.
struct NotCallBytes : PythonErrorSet {
  const PyObject* refused;
  std::string type;
};

struct Raise {
  PyObject* type;
  std::string message;
};

[[noreturn]] inline void raise(PyObject* type, std::string message) { throw Raise{type, std::move(message)}; }
[[noreturn]] inline void raise_value_error(std::string message) { raise(PyExc_ValueError, std::move(message)); }
[[noreturn]] inline void raise_type_error(std::string message) { raise(PyExc_TypeError, std::move(message)); }
[[noreturn]] inline void raise_runtime_error(std::string message) { raise(PyExc_RuntimeError, std::move(message)); }
[[noreturn]] inline void raise_core_error(const CoreError& error) { raise_runtime_error(error.to_string()); }

// For C API calls returning a new reference: nullptr means an exception is set.
inline Ref check(PyObject* new_reference) {
  if (new_reference == nullptr) throw PythonErrorSet{};
  return Ref::steal(new_reference);
}
// For C API calls returning -1 on failure.
inline void check_status(int status) {
  if (status < 0) throw PythonErrorSet{};
}

// Storage and core failures become RuntimeError carrying the error's text.
template <class T>
T unwrap(Result<T> result) {
  if (!result.ok()) raise_core_error(result.error());
  return std::move(result).value();
}
inline void unwrap(Status status) {
  if (!status.ok()) raise_core_error(status.error());
}

// The class of internal failures; created on first use and kept for the
// process. Returns nullptr with an exception set when it cannot be created.
PyObject* internal_error_type();

// Takes the exception currently set and returns "Type: message" (for
// wrapping it into another error); clears it.
std::string take_error_text();

// Appends a note to the exception currently set, keeping the exception itself.
void add_note_to_current_error(const std::string& note);

// Called from inside a catch block: turns the exception in flight into the
// Python exception it stands for. Never throws.
void set_python_error_from_current_exception() noexcept;

// Runs a body at the interpreter boundary: its result, or nullptr with the
// Python exception set. A thread that the ending interpreter ends inside
// Python code the body called without bind::calling_python stops here for
// good, rather than abort the process on its way out.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    stop_here_for_good();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace drovek::bind
