// What a failed task reports: its error text and whether it is retried.
#include "python/native_async/py_calls.hpp"
#include "python/native_async/task_executor.hpp"

#include <optional>

namespace drovek::python {

namespace {

// PyObject_CallFunctionObjArgs takes the first null pointer as the end of its arguments, so a
// missing value or traceback has to travel as None to keep the later ones in place.
PyObject* or_none(PyObject* object) { return object == nullptr ? Py_None : object; }

// Asks the package for the text. A failed import, a call that raises and an answer that is not a
// str all give nullopt, which sends encode_task_error on to its own formatting.
std::optional<std::string> encoded_by_package(PyObject* type, PyObject* value, PyObject* traceback) {
  try {
    bind::Ref encode = import_attr("drovek.task_errors", "encode_from_parts");
    bind::Ref text = bind::check(bind::calling_python([&] {
      return PyObject_CallFunctionObjArgs(encode.get(), type, or_none(value), or_none(traceback), nullptr);
    }));
    if (PyUnicode_Check(text.get())) return utf8_text(text.get());
  } catch (const bind::PythonErrorSet&) {
  }
  // Reached after a caught Python error and after an answer of the wrong type; with no error
  // pending the clear does nothing.
  PyErr_Clear();
  return std::nullopt;
}

std::optional<std::string> formatted_traceback(PyObject* type, PyObject* value, PyObject* traceback) {
  try {
    bind::Ref format = import_attr("traceback", "format_exception");
    bind::Ref lines = bind::check(bind::calling_python([&] {
      return PyObject_CallFunctionObjArgs(format.get(), type, or_none(value), or_none(traceback), nullptr);
    }));
    // A str passes the sequence test too, as a sequence of characters, so it needs a test of its
    // own to be refused.
    if (PyUnicode_Check(lines.get()) || !PySequence_Check(lines.get())) return std::nullopt;
    bind::Ref items = bind::check(PySequence_Fast(lines.get(), "expected a sequence"));
    std::string joined;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* line = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!PyUnicode_Check(line)) return std::nullopt;
      joined += utf8_text(line);
    }
    return joined;
  } catch (const bind::PythonErrorSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// True when `type` is a subclass of some class in `classes`; items that are
// not classes, or whose test raises, match nothing.
bool matches_any(PyObject* classes, PyObject* type) {
  // The subclass test may run Python code that changes the list: the size is read again on each
  // pass, and the item is held by a reference of its own.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes); ++i) {
    bind::Ref item = bind::Ref::borrow(PyList_GET_ITEM(classes, i));
    int is_subclass = PyObject_IsSubclass(type, item.get());
    if (is_subclass < 0) {
      PyErr_Clear();
      continue;
    }
    if (is_subclass == 1) return true;
  }
  return false;
}

// The filter's list under `key`, or empty when it is missing, unreadable or
// not a list.
bind::Ref filter_list(PyObject* filter, const char* key) {
  PyObject* value = PyDict_GetItemString(filter, key);
  if (value == nullptr || !PyList_Check(value)) return {};
  return bind::Ref::borrow(value);
}

}  // namespace

std::string encode_task_error(PyObject* type, PyObject* value, PyObject* traceback) {
  // Three sources in order: the package's encoder, the standard traceback module, then the text of
  // the exception value alone.
  if (auto text = encoded_by_package(type, value, traceback)) return *text;
  // The package writes a NUL as \x00 (a stored PostgreSQL text would end at
  // it); so does this fallback.
  std::optional<std::string> formatted = formatted_traceback(type, value, traceback);
  std::string text = formatted ? std::move(*formatted) : exception_text(value);
  // The search resumes after the four characters just written: in "a\0b" the NUL at 1 becomes
  // \x00, and the next look starts at 5, on the "b".
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4)) {
    text.replace(at, 1, "\\x00");
  }
  return text;
}

bind::Ref from_task_frame(PyObject* task, bind::Ref traceback) {
  // A null here would also end the argument list of the call below early.
  if (!traceback) return traceback;
  try {
    bind::Ref cut = import_attr("drovek.task_errors", "from_task_frame");
    bind::Ref kept = bind::check(
        bind::calling_python([&] { return PyObject_CallFunctionObjArgs(cut.get(), task, traceback.get(), nullptr); }));
    // Any other answer, None included, leaves the whole traceback in use.
    if (PyTraceBack_Check(kept.get())) return kept;
  } catch (const bind::PythonErrorSet&) {
    PyErr_Clear();
  }
  return traceback;
}

std::string encode_unstored_result(PyObject* value, const CaughtError& error) {
  try {
    bind::Ref encode = import_attr("drovek.task_errors", "encode_unstored_result");
    bind::Ref text = bind::check(bind::calling_python(
        [&] { return PyObject_CallFunctionObjArgs(encode.get(), value, or_none(error.value.get()), nullptr); }));
    if (PyUnicode_Check(text.get())) return utf8_text(text.get());
  } catch (const bind::PythonErrorSet&) {
  }
  PyErr_Clear();
  // Without the package's text, the job reports the serializer's exception itself, encoded like
  // any task error.
  return encode_task_error(error.type.get(), error.value.get(), error.traceback.get());
}

// Retrying is the default: a missing or unusable filter never stops it. "dont_retry_on" is asked
// first and wins: with ValueError there and Exception in "retry_on", a ValueError is not retried
// but a KeyError is.
bool should_retry(PyObject* retry_filters, const std::string& task_name, PyObject* type) {
  if (retry_filters == nullptr || !PyDict_Check(retry_filters)) return true;
  bind::Ref name = bind::Ref::steal(PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size())));
  if (!name) {
    PyErr_Clear();
    return true;
  }
  PyObject* filter = PyDict_GetItemWithError(retry_filters, name.get());
  // Null means either no entry for the task or a failed look-up; both end in a retry, with no
  // error left pending.
  if (filter == nullptr) {
    PyErr_Clear();
    return true;
  }
  if (!PyDict_Check(filter)) return true;
  // The dict lends the filter only, and a subclass test may run code that removes it, so it is
  // held until both lists are read.
  bind::Ref held = bind::Ref::borrow(filter);
  if (bind::Ref never = filter_list(filter, "dont_retry_on"); never && matches_any(never.get(), type)) return false;
  bind::Ref only = filter_list(filter, "retry_on");
  // An empty "retry_on" sets no limit, just like a missing one; otherwise only the listed classes
  // and their subclasses are retried.
  if (!only || PyList_GET_SIZE(only.get()) == 0) return true;
  return matches_any(only.get(), type);
}

}  // namespace drovek::python
