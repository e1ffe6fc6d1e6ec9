#pragma once
// Result<T>: a value or a CoreError. Result<void>: success or a CoreError.
#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace drovek {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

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

  const CoreError& error() const& { assert(!ok()); return std::get<1>(v_); }
  CoreError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const CoreError& error() const& { assert(!ok()); return *error_; }
  CoreError&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<CoreError> error_;
};

using Status = Result<void>;

}  // namespace drovek

// Propagate the error of a Result expression out of the enclosing function.
#define DROVEK_TRY(expr)                                   \
  do {                                                     \
    auto drovek_try_result_ = (expr);                      \
    if (!drovek_try_result_.ok())                          \
      return std::move(drovek_try_result_).error();        \
  } while (0)

#define DROVEK_CONCAT_INNER_(a, b) a##b
#define DROVEK_CONCAT_(a, b) DROVEK_CONCAT_INNER_(a, b)
#define DROVEK_TRY_ASSIGN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).error();            \
  lhs = std::move(tmp).value()

// `DROVEK_TRY_ASSIGN(auto job, load(id));` declares or assigns on success.
#define DROVEK_TRY_ASSIGN(lhs, expr) \
  DROVEK_TRY_ASSIGN_IMPL_(DROVEK_CONCAT_(drovek_try_, __LINE__), lhs, expr)
