/*
 * Renders a DELETE from the parts collected beforehand; without a condition the WHERE is left out
 * and every row goes, and RETURNING appears only when columns were given.
 */
#include "core/storage/sql_common/delete.hpp"

namespace drovek::sql {

Delete& Delete::where(Condition condition) {
  where_.add(std::move(condition));
  return *this;
}

SqlStatement Delete::render(SqlDialect dialect) const {
  StatementWriter out(dialect);
  out.write("DELETE FROM ");
  out.write_identifier(table_.name);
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
