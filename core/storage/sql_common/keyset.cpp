/*
 * Builds the cursor condition and the order of a paged listing; both keys descend, so rows after
 * the cursor compare less.
 */
#include "core/storage/sql_common/keyset.hpp"

namespace drovek::sql {

Condition keyset_after(const ColumnDecl& sort_key, const ColumnDecl& id, const PagePosition& cursor) {
  return lt(sort_key, cursor.sort_key) || (eq(sort_key, cursor.sort_key) && lt(id, cursor.id));
}

std::array<OrderTerm, 2> keyset_order(const ColumnDecl& sort_key, const ColumnDecl& id) {
  return {desc(sort_key), desc(id)};
}

}  // namespace drovek::sql
