#pragma once
// The topic methods hand their records to Python as plain tuples.
#include <array>

#include "core/storage/records.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"

namespace drovek::python {

// A tuple of the values, each converted as a method's result would be.
template <class... T>
bind::Ref tuple_of(const T&... values) {
  std::array<bind::Ref, sizeof...(T)> items{bind::to_py(values)...};
  bind::Ref tuple = bind::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

// (id, payload, metadata, notes, created_at): the topic is the caller's own.
inline bind::Ref message_tuple(const TopicMessageRecord& message) {
  return tuple_of(message.id, message.payload, message.metadata, message.notes, message.created_at);
}

}  // namespace drovek::python
