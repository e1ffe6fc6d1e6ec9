#pragma once
// One `column = value` of a SET list (UPDATE, or the DO UPDATE of an upsert).
// The target is written bare, as SQL demands; a column inside the value (the
// increment) carries its table. The four kinds differ in what an absent
// value does:
//   plain      always a bind;
//   nullable   a bind, NULL when absent (the column is cleared);
//   optional   left out entirely when absent (the column keeps its value);
//   increment  ("table"."column" + bind), the amount a signed 32-bit integer.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/storage/schema/param.hpp"
#include "core/storage/schema/statement_writer.hpp"

namespace drovek::schema {

struct Assignment {
  enum class Kind { Plain, Nullable, Optional, Increment };
  ColumnDecl target;
  Kind kind;
  std::optional<Param> value;
};

using SetList = std::vector<Assignment>;

inline Assignment assign(const ColumnDecl& target, Param value) {
  return {target, Assignment::Kind::Plain, std::move(value)};
}
inline Assignment assign_nullable(const ColumnDecl& target, std::optional<Param> value) {
  return {target, Assignment::Kind::Nullable, std::move(value)};
}
inline Assignment assign_optional(const ColumnDecl& target, std::optional<Param> value) {
  return {target, Assignment::Kind::Optional, std::move(value)};
}
inline Assignment assign_increment(const ColumnDecl& target, std::int32_t amount) {
  return {target, Assignment::Kind::Increment, Param(amount)};
}

// True when the assignment writes nothing (an optional one without a value).
bool assignment_empty(const Assignment& assignment);
// Appends the assignment; reports whether it wrote anything, so that a list
// can place its separators.
bool write_assignment(StatementWriter& out, const Assignment& assignment);
// True when every assignment of the list is empty.
bool set_list_empty(const SetList& list);
// The non-empty assignments separated by ", ".
void write_set_list(StatementWriter& out, const SetList& list);

}  // namespace drovek::schema
