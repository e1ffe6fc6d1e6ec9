/*
 * Holds either a result or the error that replaced it, so a failure travels as an ordinary return
 * value. Both constructors are implicit, which lets a function return a plain value or a plain
 * error. Callers test ok() first and then take value() or error(); the rvalue overloads move the
 * content out instead of copying it.
 */
#pragma once
// Expected<T, E>: a value or an error. Expected<void, E>: success or an
// error. The core's `Result` and the wire protocol's results are both made
// of it.
#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace drovek {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  // The alternative is chosen by index, not by type, and ok() relies on index 0 meaning success.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only after ok() has returned false, because a success holds no error to refer to.
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace drovek
