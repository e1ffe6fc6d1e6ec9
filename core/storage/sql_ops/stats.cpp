/*
 * Builds job counts from grouped database reads. The counts by status run one statement on the
 * live table and one on the archive over the same connection, and pass the rows of both to
 * add_count, which adds them into the same totals. The pending count stands apart, with a single
 * statement and no archive read.
 */
#include "core/storage/sql_ops/stats.hpp"

#include "core/storage/sql_common/jobs_count.hpp"

namespace drovek::sql_ops {

namespace {

// A stored status outside the known ones is left out of the counts.
void add_count(QueueStats& stats, std::int64_t status, std::int64_t count) {
  // The case numbers are the stored status values and must stay in step with them. Counts are
  // added, not assigned: 30 live and 70 archived rows of status 2 leave completed at 100.
  switch (status) {
    case 0: stats.pending += count; break;
    case 1: stats.running += count; break;
    case 2: stats.completed += count; break;
    case 3: stats.failed += count; break;
    case 4: stats.dead += count; break;
    case 5: stats.cancelled += count; break;
    default: break;
  }
}

Result<QueueStats> count_by_status(sql::ConnectionPool& pool, const std::optional<std::string>& queue,
                                   const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  QueueStats stats;
  const auto add = [&](const sql::Row& row) -> Status {
    add_count(stats, row.int64(0), row.int64(1));
    return {};
  };
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY(connection->query(sql::count_jobs_by_status(dialect, queue, namespace_), add));
  DROVEK_TRY(connection->query(sql::count_archived_jobs_by_status(dialect, queue, namespace_), add));
  return stats;
}

}  // namespace

Result<QueueStats> stats(sql::ConnectionPool& pool, const std::optional<std::string>& namespace_) {
  // No queue is given, so the statements count across all queues.
  return count_by_status(pool, std::nullopt, namespace_);
}

Result<QueueStats> stats_by_queue(sql::ConnectionPool& pool, const std::string& queue,
                                  const std::optional<std::string>& namespace_) {
  return count_by_status(pool, queue, namespace_);
}

Result<QueueStatsByName> stats_all_queues(sql::ConnectionPool& pool, const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  QueueStatsByName by_queue;
  const auto add = [&](const sql::Row& row) -> Status {
    // The first row of a queue creates its entry, and archive rows then add to the same one. The
    // entry is made before the status is looked at, which is why a queue with only unknown
    // statuses still appears, with zeros.
    add_count(by_queue[row.text(0)], row.int64(1), row.int64(2));
    return {};
  };
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY(connection->query(sql::count_jobs_by_queue_and_status(dialect, namespace_), add));
  DROVEK_TRY(connection->query(sql::count_archived_jobs_by_queue_and_status(dialect, namespace_), add));
  return by_queue;
}

Result<std::int64_t> count_pending_by_queue(sql::ConnectionPool& pool, const std::string& queue) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(auto count, connection->query_one<std::int64_t>(
                                    sql::count_jobs_pending_by_queue(connection->dialect(), queue),
                                    [](const sql::Row& row) { return row.int64(0); }));
  // A query without a row reads as zero; a failed one has already returned its error.
  return count.value_or(0);
}

}  // namespace drovek::sql_ops
