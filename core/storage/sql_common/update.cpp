/*
 * Gathers assignments, conditions and returned columns through chained calls, then renders them as
 * one UPDATE. Nothing is checked or written before render, which leaves the builder unchanged.
 */
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

Update& Update::set(schema::Assignment assignment) {
  set_.push_back(std::move(assignment));
  return *this;
}

Update& Update::where(Condition condition) {
  where_.add(std::move(condition));
  return *this;
}

Update& Update::where(const Composed& condition) {
  where_.add(condition.get());
  return *this;
}

Result<SqlStatement> Update::render(SqlDialect dialect) const {
  if (schema::set_list_empty(set_)) {
    return CoreError::storage("There are no changes to save. This query cannot be built");
  }
  StatementWriter out(dialect);
  out.write("UPDATE ");
  out.write_identifier(table_.name);
  out.write(" SET ");
  schema::write_set_list(out, set_);
  // With no condition added the WHERE is left out, and the statement changes every row of the
  // table.
  if (where_.get()) {
    out.write(" WHERE ");
    where_.get()->write(out);
  }
  for (std::size_t i = 0; i < returning_.size(); ++i) {
    out.write(i == 0 ? " RETURNING " : ", ");
    out.write_column_ref(returning_[i]);
  }
  return std::move(out).finish();
}

}  // namespace drovek::sql
