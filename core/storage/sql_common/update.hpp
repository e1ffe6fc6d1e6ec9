#pragma once
// UPDATE t SET a = ?, b = ? WHERE condition. SET binds come before the
// WHERE binds, as the text has them.
#include <vector>

#include "core/result.hpp"
#include "core/storage/schema/assignment.hpp"
#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

class Update {
 public:
  explicit Update(const schema::TableDecl& table) : table_(table) {}

  Update& set(schema::Assignment assignment);
  // Each call joins the new part to the earlier ones: (earlier AND new).
  Update& where(Condition condition);
  Update& where(const Composed& condition);
  // The changed rows' columns come back as the statement's rows.
  template <class Columns>
  Update& returning(const Columns& columns) {
    returning_.assign(std::begin(columns), std::end(columns));
    return *this;
  }

  // Fails when every assignment is an absent optional one: an UPDATE with
  // nothing to set is not SQL, and the caller asked for no change.
  Result<SqlStatement> render(SqlDialect dialect) const;

 private:
  schema::TableDecl table_;
  schema::SetList set_;
  Composed where_;
  std::vector<schema::ColumnDecl> returning_;
};

}  // namespace drovek::sql
