#pragma once
// Every conversion between Python values and native ones, in one place.
// Converter<T>::from_py throws PythonErrorSet with the conversion's own
// exception set; Converter<T>::to_py returns a new reference or throws.
#include "python/bind/python.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"

namespace drovek::bind {

template <class T>
struct Converter;

// The name of an object's type as Python code would write it.
std::string type_name(PyObject* object);

// Refuses str (whose items are characters, never what a caller meant) and
// non-sequences; returns a tuple holding the items, which stays as it is
// while they are converted.
Ref sequence_items(PyObject* object);

template <class T>
T from_py(PyObject* object) {
  return Converter<T>::from_py(object);
}
template <class T>
Ref to_py(T&& value) {
  return Converter<std::remove_cvref_t<T>>::to_py(std::forward<T>(value));
}

template <>
struct Converter<Ref> {
  static Ref from_py(PyObject* object) { return Ref::borrow(object); }
  static Ref to_py(Ref value) { return value; }
};

template <>
struct Converter<std::string> {
  // A str with no NUL character in it; one with a NUL is a ValueError
  // ("embedded null character", NulInText), which the binder restates with
  // the argument's name, on every backend.
  static std::string from_py(PyObject* object);
  static Ref to_py(const std::string& value);
};

// The name of a queue that jobs go to: text that is not empty. No worker
// serves the queue "", so a job there would wait for ever; refused here, where
// every argument naming such a queue passes, with the ValueError "queue name
// must not be empty".
struct QueueName {
  std::string text;
};

template <>
struct Converter<QueueName> {
  static QueueName from_py(PyObject* object);
  static Ref to_py(const QueueName& name) { return Converter<std::string>::to_py(name.text); }
};

template <>
struct Converter<bool> {
  // Exactly bool (or numpy's bool scalar): an int 0 or 1 is a likely mistake.
  static bool from_py(PyObject* object);
  static Ref to_py(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
};

template <>
struct Converter<std::int32_t> {
  static std::int32_t from_py(PyObject* object);
  static Ref to_py(std::int32_t value) { return check(PyLong_FromLong(value)); }
};

template <>
struct Converter<std::uint32_t> {
  static std::uint32_t from_py(PyObject* object);
  static Ref to_py(std::uint32_t value) { return check(PyLong_FromUnsignedLong(value)); }
};

template <>
struct Converter<std::int64_t> {
  static std::int64_t from_py(PyObject* object);
  static Ref to_py(std::int64_t value) { return check(PyLong_FromLongLong(value)); }
};

template <>
struct Converter<std::uint64_t> {
  static std::uint64_t from_py(PyObject* object);
  static Ref to_py(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }
};

template <>
struct Converter<double> {
  static double from_py(PyObject* object);
  static Ref to_py(double value) { return check(PyFloat_FromDouble(value)); }
};

template <>
struct Converter<std::vector<std::uint8_t>> {
  // bytes or any other bytes-like object (bytearray, memoryview, ...: the
  // buffer protocol, read as C-contiguous bytes), or a sequence of ints 0
  // to 255. A str is refused as a sequence is.
  static std::vector<std::uint8_t> from_py(PyObject* object);
  static Ref to_py(const std::vector<std::uint8_t>& value);
};

// A job's call, serialized: what a job's payload is made of (an enqueue's
// payload, a published message, a schedule's call). Only bytes and other
// bytes-like objects are taken: a tuple or a list of small ints would be
// stored as the bytes of its numbers, a call's arguments given where their
// serialized form belongs, which no worker could unpack. Anything else is
// refused with TypeError (NotCallBytes), which the binder restates naming
// the argument.
struct CallBytes {
  std::vector<std::uint8_t> bytes;
};

template <>
struct Converter<CallBytes> {
  static CallBytes from_py(PyObject* object);
  static Ref to_py(const CallBytes& value) { return Converter<std::vector<std::uint8_t>>::to_py(value.bytes); }
};

template <class T>
struct Converter<std::optional<T>> {
  static std::optional<T> from_py(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return Converter<T>::from_py(object);
  }
  static Ref to_py(const std::optional<T>& value) {
    if (!value) return Ref::borrow(Py_None);
    return Converter<T>::to_py(*value);
  }
};

template <class T>
struct Converter<std::vector<T>> {
  static std::vector<T> from_py(PyObject* object) {
    Ref items = sequence_items(object);
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    PyObject** raw = PySequence_Fast_ITEMS(items.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(Converter<T>::from_py(raw[i]));
    return out;
  }
  static Ref to_py(const std::vector<T>& values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Converter<T>::to_py(values[i]).release());
    }
    return list;
  }
};

void refuse_non_dict(PyObject* object);

template <class T>
struct Converter<std::map<std::string, T>> {
  static std::map<std::string, T> from_py(PyObject* object) {
    if (!PyDict_Check(object)) refuse_non_dict(object);
    std::map<std::string, T> out;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
      out.insert_or_assign(Converter<std::string>::from_py(key), Converter<T>::from_py(value));
    }
    return out;
  }
};

}  // namespace drovek::bind
