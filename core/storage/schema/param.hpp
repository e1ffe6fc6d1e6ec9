#pragma once
// A value on its way into a statement. The builder fixes its bind type only
// when it meets the column the value is compared with or assigned to, so
// callers pass plain C++ values and every bind still carries the column's
// type (an int for a BIGINT column binds as int8, a flag for the integer
// `cancel_requested` binds as 0 or 1, an absent value as a NULL of the type).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/job.hpp"
#include "core/storage/schema/table_decl.hpp"

namespace drovek::schema {

class Param {
 public:
  Param(std::int32_t v) : value_(v) {}
  Param(std::int64_t v) : value_(v) {}
  Param(double v) : value_(v) {}
  Param(bool v) : value_(v) {}
  Param(JobStatus v) : value_(static_cast<std::int32_t>(v)) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(Bytes v) : value_(std::move(v)) {}

  const SqlValue& raw() const { return value_; }

 private:
  SqlValue value_;
};

// The value as a bind of `type`.
SqlValue bind_as(ColumnType type, const Param& param);
// An absent value of `type`: a typed NULL.
SqlValue null_of(ColumnType type);

// std::optional<T> of any type a Param accepts, for nullable and optional
// entries.
template <class T>
std::optional<Param> opt(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return Param(*value);
}

}  // namespace drovek::schema
