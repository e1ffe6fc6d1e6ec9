/*
 * Lists and deletes dead-letter entries straight through the pool, one statement per call and no
 * explicit transaction. The three listings differ only in the SELECT they hand to a shared helper,
 * which leases the connection, runs the statement and decodes the rows. The deletions report their
 * outcome from the number of rows removed.
 */
#include "core/storage/sql_ops/dead_letter_admin.hpp"

#include "core/storage/sql_common/dead_letter_listing.hpp"
#include "core/storage/sql_common/dead_letter_retry.hpp"

namespace drovek::sql_ops {

namespace {

// Takes a function instead of a finished statement because the dialect is known only once a
// connection has been leased.
Result<std::vector<DeadJobEntry>> list(sql::ConnectionPool& pool, auto statement_for) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // One row reader serves all the listings, so their SELECTs must keep to the same column layout.
  return connection->query_all<DeadJobEntry>(statement_for(connection->dialect()), sql::dead_letter_from_listing_row);
}

}  // namespace

Result<std::vector<DeadJobEntry>> list_dead_letters(sql::ConnectionPool& pool, std::int64_t limit, std::int64_t offset,
                                                    const std::optional<std::string>& namespace_) {
  return list(pool,
              [&](SqlDialect dialect) { return sql::select_dead_letter_page(dialect, limit, offset, namespace_); });
}

Result<std::vector<DeadJobEntry>> list_dead_letters_by_task(sql::ConnectionPool& pool, const std::string& task_name,
                                                            std::int64_t limit, std::int64_t offset,
                                                            const std::optional<std::string>& namespace_) {
  return list(pool, [&](SqlDialect dialect) {
    return sql::select_dead_letter_by_task(dialect, task_name, limit, offset, namespace_);
  });
}

Result<std::vector<DeadJobEntry>> list_dead_letters_after(sql::ConnectionPool& pool, std::int64_t limit,
                                                          const std::optional<PagePosition>& after,
                                                          const std::optional<std::string>& namespace_) {
  // Continues from a position instead of skipping a number of rows, so entries added or removed
  // between two calls do not shift the next page as they can with an offset.
  return list(pool,
              [&](SqlDialect dialect) { return sql::select_dead_letter_after(dialect, limit, after, namespace_); });
}

Result<bool> delete_dead(sql::ConnectionPool& pool, const std::string& entry_id,
                         const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  // The namespace is checked by the delete itself; an entry outside it is left alone and reported
  // as false, the same as an unknown id.
  DROVEK_TRY_ASSIGN(const std::int64_t removed,
                    connection->execute(sql::delete_dead_letter_in_namespace(dialect, entry_id, namespace_)));
  return removed > 0;
}

Result<std::uint64_t> purge_dead_by_task(sql::ConnectionPool& pool, const std::string& task_name) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(const std::int64_t removed,
                    connection->execute(sql::delete_dead_letter_by_task(connection->dialect(), task_name)));
  // A task without entries gives 0, not an error.
  return static_cast<std::uint64_t>(removed);
}

}  // namespace drovek::sql_ops
