#pragma once
// Result<T>: a value or a CoreError. Result<void>: success or a CoreError.
#include "core/error.hpp"
#include "core/expected.hpp"

namespace drovek {

template <class T>
using Result = Expected<T, CoreError>;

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
