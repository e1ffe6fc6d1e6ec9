#pragma once
// The one calling pattern of every method, constructor, getter, setter and
// __repr__: bind the arguments, borrow the native value, convert each
// argument in signature order (adding "while processing '<name>'" to a failed
// conversion's exception), run the body, convert its result. A body is a
// plain C++ function; its parameter types choose the conversions and its
// first parameter the borrow: `const T&` shares, `T&` is exclusive.
#include "python/bind/python.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "python/bind/signature.hpp"

namespace drovek::bind {

// Parsed once at class creation, kept for the process (never destroyed, so no
// Python object is released after the interpreter has gone).
template <auto Fn>
inline const Signature* signature_of = nullptr;

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
  using Return = R;
  using Arguments = std::tuple<A...>;
};

template <class T>
using Plain = std::remove_cvref_t<T>;

// A failed conversion keeps its own error, noting the argument; a text with
// a NUL names the argument in the message, which is all a caller reads, and
// so does a job's call that is not bytes, noted too.
template <class T>
Plain<T> convert_with_name(std::string_view name, PyObject* object) {
  try {
    return from_py<Plain<T>>(object);
  } catch (const NulInText&) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, fmt::format("{} must not contain a NUL character", name).c_str());
    throw;
  } catch (const NotCallBytes& refused) {
    PyErr_Clear();
    // The argument itself, or an item of a list of calls.
    const std::string message =
        refused.refused == object
            ? fmt::format("{} must be bytes (the task's call, serialized), not '{}'", name, refused.type)
            : fmt::format("each of {} must be bytes (a task's call, serialized), not '{}'", name, refused.type);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    add_note_to_current_error(fmt::format("while processing '{}'", name));
    throw;
  } catch (const PythonErrorSet&) {
    add_note_to_current_error(fmt::format("while processing '{}'", name));
    throw;
  }
}

template <class T>
Plain<T> convert_argument(const Signature& signature, std::size_t index, PyObject* object) {
  return convert_with_name<T>(signature.parameters[index].name, object);
}

template <class Call>
PyObject* result_to_py(Call&& call) {
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_py(call()).release();
  }
}

// Converts the bound arguments into the body's parameter types, in order
// (a braced list evaluates left to right), then calls `body` with them.
template <class... A, std::size_t... I, class Body>
PyObject* convert_and_call(const Signature& signature, [[maybe_unused]] std::span<PyObject*> bound, std::index_sequence<I...>,
                           Body&& body) {
  std::tuple<Plain<A>...> converted{convert_argument<A>(signature, I, bound[I])...};
  return result_to_py([&]() -> decltype(auto) { return std::apply(body, std::move(converted)); });
}

// Takes the borrow that the type of a body's first parameter asks for.
template <class SelfParam>
class BorrowFor {
  using Value = Plain<SelfParam>;
  static constexpr bool shared = std::is_const_v<std::remove_reference_t<SelfParam>>;

 public:
  explicit BorrowFor(PyObject* self) : object_(object_of<Value>(self)) {
    if constexpr (shared) object_.borrow.acquire_shared();
    else object_.borrow.acquire_exclusive();
  }
  ~BorrowFor() {
    if constexpr (shared) object_.borrow.release_shared();
    else object_.borrow.release_exclusive();
  }
  BorrowFor(const BorrowFor&) = delete;
  BorrowFor& operator=(const BorrowFor&) = delete;
  SelfParam value() { return object_.value; }

 private:
  Object<Value>& object_;
};

template <auto Fn, class R, class Self, class... A>
PyObject* call_method(R (*)(Self, A...), PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& signature = *signature_of<Fn>;
  std::array<PyObject*, sizeof...(A)> bound{};
  std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  std::size_t keywords = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  std::span<PyObject* const> names;
  if (keywords > 0) names = {&PyTuple_GET_ITEM(kwnames, 0), keywords};
  bind_arguments(signature, {args, positional}, names, {args + positional, keywords}, bound);
  BorrowFor<Self> borrow(self);
  return convert_and_call<A...>(signature, bound, std::index_sequence_for<A...>{},
                                [&](Plain<A>... values) -> R { return Fn(borrow.value(), std::move(values)...); });
}

template <auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return call_method<Fn>(Fn, self, args, nargs, kwnames); });
}

template <auto Fn, class T, class... A>
PyObject* call_constructor(T (*)(A...), PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Signature& signature = *signature_of<Fn>;
  std::array<PyObject*, sizeof...(A)> bound{};
  std::vector<PyObject*> names;
  std::vector<PyObject*> values;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  std::span<PyObject* const> positional;
  if (PyTuple_GET_SIZE(args) > 0) positional = {&PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args))};
  bind_arguments(signature, positional, names, values, bound);
  return convert_and_call<A...>(signature, bound, std::index_sequence_for<A...>{}, [&](Plain<A>... converted) -> Ref {
    return create_instance<T>(type, Fn(std::move(converted)...));
  });
}

template <auto Fn>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return call_constructor<Fn>(Fn, type, args, kwargs); });
}

// Getters and __repr__ take no arguments and always borrow shared.
template <auto Fn, class R, class Self>
PyObject* call_getter(R (*)(Self), PyObject* self) {
  BorrowFor<Self> borrow(self);
  return result_to_py([&]() -> R { return Fn(borrow.value()); });
}

template <auto Fn>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded([&] { return call_getter<Fn>(Fn, self); });
}

template <auto Fn>
PyObject* repr_entry(PyObject* self) {
  return guarded([&] { return call_getter<Fn>(Fn, self); });
}

// Setters take one value and borrow as their first parameter asks; the
// attribute's name arrives as the closure, for the note and for deletion.
template <auto Fn, class Self, class V>
PyObject* call_setter(void (*)(Self, V), PyObject* self, PyObject* value, const char* name) {
  if (value == nullptr) raise_type_error(fmt::format("can't delete attribute '{}'", name));
  BorrowFor<Self> borrow(self);
  Plain<V> converted = convert_with_name<V>(name, value);
  Fn(borrow.value(), std::move(converted));
  Py_RETURN_NONE;
}

template <auto Fn>
int setter_entry(PyObject* self, PyObject* value, void* closure) {
  PyObject* done = guarded([&] { return call_setter<Fn>(Fn, self, value, static_cast<const char*>(closure)); });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

}  // namespace drovek::bind
