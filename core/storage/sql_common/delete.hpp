#pragma once
// DELETE FROM t WHERE condition.
#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

class Delete {
 public:
  explicit Delete(const schema::TableDecl& table) : table_(table) {}

  // Each call joins the new part to the earlier ones: (earlier AND new).
  Delete& where(Condition condition);
  SqlStatement render(SqlDialect dialect) const;

 private:
  schema::TableDecl table_;
  Composed where_;
};

}  // namespace drovek::sql
