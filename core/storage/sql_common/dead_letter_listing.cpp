/*
 * Builds the statements for browsing and removing dead letters. The three listings share the
 * column set without the payload and the newest-first order, and they differ in how a page is
 * reached: by offset, or by continuing after a cursor. Filters are gathered in a Composed, so an
 * absent namespace or cursor adds neither text nor a bind.
 */
#include "core/storage/sql_common/dead_letter_listing.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/dead_letter_retry.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace d = schema::dead_letter;
using dead_letter_fields::kListingColumns;

// Absent means no filter here. select_dead_for_auto_retry differs: there an absent namespace
// selects only entries that have none.
std::optional<Condition> in_namespace(const std::optional<std::string>& namespace_) {
  if (!namespace_) return std::nullopt;
  return eq(d::namespace_, *namespace_);
}

}  // namespace

SqlStatement select_dead_letter_page(SqlDialect dialect, std::int64_t limit, std::int64_t offset,
                                     const std::optional<std::string>& namespace_) {
  return Select(d::table)
      .columns(kListingColumns)
      .where(Composed().add(in_namespace(namespace_)))
      .order_by(desc(d::failed_at))
      .limit(limit)
      .offset(offset)
      .render(dialect);
}

SqlStatement select_dead_letter_by_task(SqlDialect dialect, const std::string& task_name, std::int64_t limit,
                                        std::int64_t offset, const std::optional<std::string>& namespace_) {
  return Select(d::table)
      .columns(kListingColumns)
      .where(Composed(eq(d::task_name, task_name)).add(in_namespace(namespace_)))
      .order_by(desc(d::failed_at))
      .limit(limit)
      .offset(offset)
      .render(dialect);
}

SqlStatement select_dead_letter_after(SqlDialect dialect, std::int64_t limit, const std::optional<PagePosition>& after,
                                      const std::optional<std::string>& namespace_) {
  Composed condition;
  // The cursor test and the ORDER BY below must name the same columns in the same sequence, or
  // pages would skip or repeat entries. Without a cursor the listing starts at the newest entry.
  if (after) condition.add(keyset_after(d::failed_at, d::id, *after));
  condition.add(in_namespace(namespace_));
  return Select(d::table)
      .columns(kListingColumns)
      .where(condition)
      .order_by(keyset_order(d::failed_at, d::id))
      .limit(limit)
      .render(dialect);
}

SqlStatement delete_dead_letter_in_namespace(SqlDialect dialect, const std::string& id,
                                             const std::optional<std::string>& namespace_) {
  Delete statement(d::table);
  statement.where(eq(d::id, id));
  // Joined to the id with AND, so an id that belongs to another namespace deletes nothing.
  if (namespace_) statement.where(eq(d::namespace_, *namespace_));
  return statement.render(dialect);
}

SqlStatement delete_dead_letter_by_task(SqlDialect dialect, const std::string& task_name) {
  return Delete(d::table).where(eq(d::task_name, task_name)).render(dialect);
}

}  // namespace drovek::sql
