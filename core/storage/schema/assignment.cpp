/*
 * Renders SET entries into a StatementWriter. write_set_list walks the list and hands each
 * non-empty entry to write_assignment, which appends text and bind together, so placeholders
 * follow the order of the list. Both decide what to skip through assignment_empty.
 */
#include "core/storage/schema/assignment.hpp"

#include <algorithm>

namespace drovek::schema {

bool assignment_empty(const Assignment& assignment) {
  return assignment.kind == Assignment::Kind::Optional && !assignment.value.has_value();
}

bool write_assignment(StatementWriter& out, const Assignment& assignment) {
  if (assignment_empty(assignment)) return false;
  out.write_identifier(assignment.target.name);
  out.write(" = ");
  switch (assignment.kind) {
    case Assignment::Kind::Plain:
    case Assignment::Kind::Optional:
      // An Optional without a value has returned above, and assign() stores a value for Plain, so
      // the dereference has one.
      out.write_bind(assignment.target, *assignment.value);
      break;
    case Assignment::Kind::Nullable:
      if (assignment.value) {
        out.write_bind(assignment.target, *assignment.value);
      } else {
        out.write_bind(null_of(assignment.target.type));
      }
      break;
    case Assignment::Kind::Increment:
      out.write("(");
      out.write_column_ref(assignment.target);
      out.write(" + ");
      out.write_bind(bind_as(ColumnType::Integer, *assignment.value));
      out.write(")");
      break;
  }
  return true;
}

// Also true for a list with no entries.
bool set_list_empty(const SetList& list) { return std::all_of(list.begin(), list.end(), assignment_empty); }

void write_set_list(StatementWriter& out, const SetList& list) {
  bool first = true;
  for (const auto& assignment : list) {
    if (assignment_empty(assignment)) continue;
    // Depends on entries written, not on position: for an empty entry, a, b the comma falls
    // between a and b alone.
    if (!first) out.write(", ");
    write_assignment(out, assignment);
    first = false;
  }
}

}  // namespace drovek::schema
