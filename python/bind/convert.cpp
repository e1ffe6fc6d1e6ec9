#include "python/bind/convert.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace drovek::bind {

namespace {

[[noreturn]] void out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw PythonErrorSet{};
}

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonErrorSet{};
}

// Reads any int (or object with __index__) whose value fits in 64 signed bits;
// wider values are reported as out of range for the narrow target types.
long long narrow_source(PyObject* object) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0) out_of_range();
  if (value == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

std::vector<std::uint8_t> bytes_of_bytes(PyObject* object) {
  auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
  return {data, data + PyBytes_GET_SIZE(object)};
}

// What an object of the buffer protocol holds, read as C-contiguous bytes;
// a buffer that is not contiguous raises the interpreter's own BufferError.
std::vector<std::uint8_t> bytes_of_buffer(PyObject* object) {
  struct HeldBuffer {
    Py_buffer view{};
    ~HeldBuffer() { PyBuffer_Release(&view); }
  };
  HeldBuffer held;
  if (PyObject_GetBuffer(object, &held.view, PyBUF_SIMPLE) != 0) {
    held.view.obj = nullptr;
    throw PythonErrorSet{};
  }
  const auto* data = static_cast<const std::uint8_t*>(held.view.buf);
  return {data, data + held.view.len};
}

bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

std::string type_name(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  Ref owned = Ref::steal(name);
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return text;
}

Ref sequence_items(PyObject* object) {
  if (PyUnicode_Check(object)) type_error("a str is not accepted where a sequence is expected");
  if (!PySequence_Check(object)) type_error("'" + type_name(object) + "' object is not a sequence");
  // A tuple of its own, not the caller's list: converting an item may run
  // Python code (__index__, __float__) that shrinks the list under us.
  return check(PySequence_Tuple(object));
}

void refuse_non_dict(PyObject* object) { type_error("expected dict, got '" + type_name(object) + "'"); }

std::string Converter<std::string>::from_py(PyObject* object) {
  if (!PyUnicode_Check(object)) type_error("expected str, got '" + type_name(object) + "'");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) throw PythonErrorSet{};
  // PostgreSQL's client ends a text at its first NUL and SQLite keeps all of
  // it, so a name with one would be a different name on each backend (two
  // unique keys or locks becoming one on PostgreSQL). Refused here, where
  // every text passes, in the interpreter's own words for the same refusal.
  if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    throw NulInText{};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

Ref Converter<std::string>::to_py(const std::string& value) {
  return check(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
}

QueueName Converter<QueueName>::from_py(PyObject* object) {
  QueueName name{Converter<std::string>::from_py(object)};
  if (name.text.empty()) {
    PyErr_SetString(PyExc_ValueError, "queue name must not be empty");
    throw PythonErrorSet{};
  }
  return name;
}

bool Converter<bool>::from_py(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    check_status(truth);
    return truth == 1;
  }
  type_error("expected bool, got '" + type_name(object) + "'");
}

std::int32_t Converter<std::int32_t>::from_py(PyObject* object) {
  long long value = narrow_source(object);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) out_of_range();
  return static_cast<std::int32_t>(value);
}

std::uint32_t Converter<std::uint32_t>::from_py(PyObject* object) {
  long long value = narrow_source(object);
  if (value < 0 || value > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) out_of_range();
  return static_cast<std::uint32_t>(value);
}

std::int64_t Converter<std::int64_t>::from_py(PyObject* object) {
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

std::uint64_t Converter<std::uint64_t>::from_py(PyObject* object) {
  // The unsigned reader accepts only real ints; __index__ objects go through
  // the interpreter's own index conversion first.
  Ref index = check(PyNumber_Index(object));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

double Converter<double>::from_py(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

std::vector<std::uint8_t> Converter<std::vector<std::uint8_t>>::from_py(PyObject* object) {
  if (PyBytes_Check(object)) return bytes_of_bytes(object);
  if (PyObject_CheckBuffer(object)) return bytes_of_buffer(object);
  Ref items = sequence_items(object);
  Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  PyObject** raw = PySequence_Fast_ITEMS(items.get());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    long long value = narrow_source(raw[i]);
    if (value < 0 || value > 255) out_of_range();
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

CallBytes Converter<CallBytes>::from_py(PyObject* object) {
  if (PyBytes_Check(object)) return {bytes_of_bytes(object)};
  if (PyObject_CheckBuffer(object)) return {bytes_of_buffer(object)};
  NotCallBytes refused{{}, object, type_name(object)};
  const std::string message = fmt::format("expected bytes (a task's call, serialized), got '{}'", refused.type);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw refused;
}

Ref Converter<std::vector<std::uint8_t>>::to_py(const std::vector<std::uint8_t>& value) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size())));
}

}  // namespace drovek::bind
