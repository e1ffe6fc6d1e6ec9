#pragma once
// DELETE FROM t WHERE condition.
#include <vector>

#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

class Delete {
 public:
  explicit Delete(const schema::TableDecl& table) : table_(table) {}

  // Each call joins the new part to the earlier ones: (earlier AND new).
  Delete& where(Condition condition);
  // The deleted rows' columns come back as the statement's rows.
  template <class Columns>
  Delete& returning(const Columns& columns) {
    returning_.assign(std::begin(columns), std::end(columns));
    return *this;
  }
  SqlStatement render(SqlDialect dialect) const;

 private:
  schema::TableDecl table_;
  Composed where_;
  std::vector<schema::ColumnDecl> returning_;
};

}  // namespace drovek::sql
