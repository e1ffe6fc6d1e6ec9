/*
 * Deletes expired rows rule by rule, and counts them for a dry run. The public purges choose a
 * PurgeRule and an instant, and purge_in_batches repeats purge_batch until a batch comes back
 * short or the cap is reached. Each batch borrows a connection and gives it back, so other writers
 * get their turn in between. The dry run uses the same rules but only counts.
 */
#include "core/storage/sqlite/retention_purge.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/storage/sql_common/jobs_delete.hpp"
#include "core/storage/sql_common/retention_purge.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

using sql::PurgeRule;

// Both the limit of the select and the test for the end: a batch below it means the rule has run
// dry. With the cap, one rule deletes at most 500 * 200 = 100,000 rows a call.
constexpr std::int64_t kBatchSize = 500;
constexpr int kBatchCap = 200;

// Must run inside the caller's transaction, or a failure midway would leave archived jobs stripped
// of their links and history. The result counts archived jobs alone, because the batch loop
// compares it with the batch size.
Result<std::int64_t> delete_archived_with_dependents(sqlite::Connection& connection,
                                                     const std::vector<std::string>& ids) {
  if (ids.empty()) return std::int64_t{0};
  // The last chunk may be shorter: with a chunk size of 200, 500 ids would go as 200, 200 and 100.
  for (std::size_t start = 0; start < ids.size(); start += sql::kDependencyDeleteChunk) {
    const std::span<const std::string> chunk(ids.data() + start,
                                             std::min(sql::kDependencyDeleteChunk, ids.size() - start));
    DROVEK_TRY(connection.execute(sql::delete_job_dependencies_by_job_ids(sqlite::kDialect, chunk)));
    DROVEK_TRY(connection.execute(sql::delete_replay_history_by_original_job_ids(sqlite::kDialect, chunk)));
  }
  return connection.execute(sql::delete_archived_jobs_by_ids(sqlite::kDialect, ids));
}

Result<std::int64_t> purge_batch(const SqliteBackend& backend, PurgeRule rule, std::int64_t instant) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // Immediate takes the write lock before the select, so no other writer can change the chosen
  // rows before they are deleted.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<std::int64_t> {
    DROVEK_TRY_ASSIGN(const auto ids,
                      connection->query_all<std::string>(
                          sql::select_purge_ids(sqlite::kDialect, rule, instant, kBatchSize),
                          [](const sqlite::Row& row) { return row.text(0); }));
    if (sql::purges_archived_jobs(rule)) return delete_archived_with_dependents(*connection, ids);
    return connection->execute(sql::delete_purge_rows_by_ids(sqlite::kDialect, rule, ids));
  });
}

// For 1,200 matching rows the batches delete 500, 500 and 200, and the third ends the loop; for
// exactly 1,000 a third, empty batch is needed to find the end. On an error the total so far is
// not reported.
Result<std::uint64_t> purge_in_batches(const SqliteBackend& backend, PurgeRule rule, std::int64_t instant) {
  std::uint64_t total = 0;
  for (int batch = 0; batch < kBatchCap; ++batch) {
    DROVEK_TRY_ASSIGN(const std::int64_t deleted, purge_batch(backend, rule, instant));
    total += static_cast<std::uint64_t>(deleted);
    if (deleted < kBatchSize) return total;
  }
  // Reached only when every batch was full; whether rows remain is not checked.
  log::warn("drovek_core::storage::sql_common::purge",
            "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick", kBatchCap, total);
  return total;
}

// A window rule when its cut-off is given, then the time-to-live rule at now.
Result<std::uint64_t> purge_with_ttl(const SqliteBackend& backend, PurgeRule window_rule, PurgeRule ttl_rule,
                                     std::optional<std::int64_t> cutoff) {
  // Read once, before the window rule runs: a row whose time-to-live ends during that pass waits
  // for a later call.
  const std::int64_t now = now_ms();
  std::uint64_t total = 0;
  if (cutoff) {
    DROVEK_TRY_ASSIGN(total, purge_in_batches(backend, window_rule, *cutoff));
  }
  // Has a batch cap of its own, apart from the window rule's. It is not reached when the window
  // rule fails.
  DROVEK_TRY_ASSIGN(const std::uint64_t expired, purge_in_batches(backend, ttl_rule, now));
  return total + expired;
}

// An absent instant gives 0 without running a query.
Result<std::uint64_t> count(sqlite::Connection& connection, PurgeRule rule, std::optional<std::int64_t> instant) {
  if (!instant) return std::uint64_t{0};
  DROVEK_TRY_ASSIGN(const auto rows, connection.query_one<std::int64_t>(
                                          sql::count_purge_rows(sqlite::kDialect, rule, *instant),
                                          [](const sqlite::Row& row) { return row.int64(0); }));
  return static_cast<std::uint64_t>(rows.value_or(0));
}

}  // namespace

Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteBackend& backend,
                                                      std::optional<std::int64_t> cutoff) {
  return purge_with_ttl(backend, PurgeRule::ArchivedJobsExpired, PurgeRule::ArchivedJobsExpiredTtl, cutoff);
}

Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteBackend& backend, std::optional<std::int64_t> cutoff) {
  return purge_with_ttl(backend, PurgeRule::DeadLetterExpired, PurgeRule::DeadLetterExpiredTtl, cutoff);
}

Result<std::uint64_t> purge_in_batches_task_logs_sqlite(const SqliteBackend& backend, std::int64_t cutoff) {
  return purge_in_batches(backend, PurgeRule::TaskLogsLoggedBefore, cutoff);
}

Result<std::uint64_t> purge_in_batches_task_metrics_sqlite(const SqliteBackend& backend, std::int64_t cutoff) {
  return purge_in_batches(backend, PurgeRule::TaskMetricsRecordedBefore, cutoff);
}

Result<std::uint64_t> purge_in_batches_job_errors_sqlite(const SqliteBackend& backend, std::int64_t cutoff) {
  return purge_in_batches(backend, PurgeRule::JobErrorsFailedBefore, cutoff);
}

// The counts are separate statements outside a transaction, so a write between them can show in
// one and not another. They ignore the batch cap: 250,000 matching rows are counted in full,
// though one purge call would delete 100,000 of them under that rule. The first failing count ends
// the whole run.
Result<RetentionCounts> sqlite_dry_run_retention(const SqliteBackend& backend, const RetentionCutoffs& cutoffs,
                                                 std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  RetentionCounts counts;
  DROVEK_TRY_ASSIGN(const std::uint64_t archived, count(*connection, PurgeRule::ArchivedJobsExpired, cutoffs.archived_jobs));
  DROVEK_TRY_ASSIGN(const std::uint64_t archived_ttl, count(*connection, PurgeRule::ArchivedJobsExpiredTtl, now));
  counts.archived_jobs = archived + archived_ttl;
  DROVEK_TRY_ASSIGN(const std::uint64_t dead, count(*connection, PurgeRule::DeadLetterExpired, cutoffs.dead_letter));
  DROVEK_TRY_ASSIGN(const std::uint64_t dead_ttl, count(*connection, PurgeRule::DeadLetterExpiredTtl, now));
  counts.dead_letter = dead + dead_ttl;
  DROVEK_TRY_ASSIGN(counts.task_logs, count(*connection, PurgeRule::TaskLogsLoggedBefore, cutoffs.task_logs));
  DROVEK_TRY_ASSIGN(counts.task_metrics,
                    count(*connection, PurgeRule::TaskMetricsRecordedBefore, cutoffs.task_metrics));
  DROVEK_TRY_ASSIGN(counts.job_errors, count(*connection, PurgeRule::JobErrorsFailedBefore, cutoffs.job_errors));
  return counts;
}

}  // namespace drovek
