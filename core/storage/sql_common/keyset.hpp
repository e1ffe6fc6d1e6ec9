#pragma once
// Pages after a cursor. A paged listing orders by a sort key and the row id,
// both descending, and continues after the last row of the previous page:
//   (t.k < K) OR ((t.k = K) AND (t.id < I))
// Ties of the sort key fall to the id, so no row is repeated or skipped at
// a page boundary even when many rows share one instant. The predicate is
// one parenthesised part of the listing's condition, so its OR never binds
// to the parts around it.
#include <array>

#include "core/storage/job_listing.hpp"
#include "core/storage/sql_common/condition.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

// The rows after `cursor` in the order `keyset_order` gives.
Condition keyset_after(const ColumnDecl& sort_key, const ColumnDecl& id, const PagePosition& cursor);
// sort_key DESC, id DESC.
std::array<OrderTerm, 2> keyset_order(const ColumnDecl& sort_key, const ColumnDecl& id);

}  // namespace drovek::sql
