#pragma once
// The layout of every Python object of ours: the object header, the borrow
// counter and one native value, constructed in place after the interpreter
// allocated the memory and destroyed before it frees it.
#include "python/bind/python.hpp"

#include <new>
#include <utility>

#include "python/bind/borrow.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"

namespace drovek::bind {

template <class T>
struct Object {
  PyObject_HEAD
  BorrowCounter borrow;
  T value;
};

template <class T>
Object<T>& object_of(PyObject* self) {
  return *reinterpret_cast<Object<T>*>(self);
}

// A new instance of `type` (the class, or a subclass being instantiated)
// holding `value`.
template <class T>
Ref create_instance(PyTypeObject* type, T value) {
  Ref instance = check(type->tp_alloc(type, 0));
  auto& object = object_of<T>(instance.get());
  new (&object.borrow) BorrowCounter();
  new (&object.value) T(std::move(value));
  return instance;
}

template <class T>
void destroy_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto& object = object_of<T>(self);
  object.value.~T();
  object.borrow.~BorrowCounter();
  type->tp_free(self);
  // Instances of heap types own a reference to their class.
  Py_DECREF(type);
}

}  // namespace drovek::bind
