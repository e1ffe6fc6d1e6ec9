/*
 * Deletes expired rows rule by rule, and counts what the retention rules would delete. Each public
 * purge picks its PurgeRule and hands it to purge_in_batches, which repeats purge_batch until a
 * batch comes back short or the cap is reached. A batch selects ids and deletes their rows in one
 * transaction, dependent rows of archived jobs first. The dry run counts by rule on one connection
 * and never enters the batch path.
 */
#include "core/storage/sql_ops/retention.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/storage/sql_common/jobs_delete.hpp"
#include "core/storage/sql_common/retention_purge.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

using sql::PurgeRule;

// The select limit and the test for a short batch both use this number and must agree. With the
// cap below, one pass of one rule deletes at most 500 * 200 = 100,000 rows.
constexpr std::int64_t kBatchSize = 500;
constexpr int kBatchCap = 200;

// Dependent rows go a chunk of ids at a time so no statement passes the
// bind limit; the archive rows then go in one statement.
Result<std::int64_t> delete_archived_with_dependents(sql::Connection& connection, const std::vector<std::string>& ids,
                                                     bool with_job_history) {
  // Without this, an empty list would skip the loop and still reach the final delete with no ids
  // to name. The zero also tells purge_in_batches to stop.
  if (ids.empty()) return std::int64_t{0};
  const SqlDialect dialect = connection.dialect();
  for (std::size_t start = 0; start < ids.size(); start += sql::kDependencyDeleteChunk) {
    // The last chunk is the remainder: were the chunk size 200, 500 ids would go as 200, 200 and
    // 100.
    const std::span<const std::string> chunk(ids.data() + start,
                                             std::min(sql::kDependencyDeleteChunk, ids.size() - start));
    DROVEK_TRY(connection.execute(sql::delete_job_dependencies_by_job_ids(dialect, chunk)));
    DROVEK_TRY(connection.execute(sql::delete_replay_history_by_original_job_ids(dialect, chunk)));
    // Errors, logs and metrics stay unless the rule covers the job's history; the links and replay
    // history above go in either case.
    if (!with_job_history) continue;
    DROVEK_TRY(connection.execute(sql::delete_job_errors_by_job_ids(dialect, chunk)));
    DROVEK_TRY(connection.execute(sql::delete_task_logs_by_job_ids(dialect, chunk)));
    DROVEK_TRY(connection.execute(sql::delete_task_metrics_by_job_ids(dialect, chunk)));
  }
  // Only archive rows are counted, because purge_in_batches compares the result with the batch
  // size; adding dependent rows could make a short batch look full.
  return connection.execute(sql::delete_archived_jobs_by_ids(dialect, ids));
}

Result<std::int64_t> purge_batch(sql::ConnectionPool& pool, PurgeRule rule, std::int64_t instant) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  // The select and all the deletes share one transaction, so a failure on the way does not leave
  // jobs stripped of their dependent rows.
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::int64_t> {
    DROVEK_TRY_ASSIGN(const auto ids, connection->query_texts(
                                          sql::select_purge_ids(dialect, rule, instant, kBatchSize)));
    if (sql::purges_archived_jobs(rule)) {
      return delete_archived_with_dependents(*connection, ids, sql::purges_job_history(rule));
    }
    return connection->execute(sql::delete_purge_rows_by_ids(dialect, rule, ids));
  });
}

// Asks for a single id with the same rule and instant as the batches, which tells whether a
// backlog is left without counting it.
Result<bool> rows_remain(sql::ConnectionPool& pool, PurgeRule rule, std::int64_t instant) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(const auto ids, connection->query_texts(
                                        sql::select_purge_ids(connection->dialect(), rule, instant, 1)));
  return !ids.empty();
}

Result<std::uint64_t> purge_in_batches(sql::ConnectionPool& pool, PurgeRule rule, std::int64_t instant) {
  std::uint64_t total = 0;
  for (int batch = 0; batch < kBatchCap; ++batch) {
    DROVEK_TRY_ASSIGN(const std::int64_t deleted, purge_batch(pool, rule, instant));
    total += static_cast<std::uint64_t>(deleted);
    // A short batch means the select ran out of rows: 1,200 matching rows go as 500, 500 and 200,
    // and the third ends the loop. Exactly 1,000 rows need a third, empty batch to find that out.
    if (deleted < kBatchSize) return total;
  }
  // A backlog of exactly the cap's worth is all gone: only rows still
  // waiting are worth the operator's attention. The batches are committed,
  // so a failing look only leaves the question open.
  const Result<bool> backlog = rows_remain(pool, rule, instant);
  // A failed look holds no value, so ok() must be tested before the dereference; such a failure
  // warns as well and does not fail the purge.
  if (!backlog.ok() || *backlog) {
    log::warn("drovek::storage::sql_common::purge",
              "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick", kBatchCap,
              total);
  }
  return total;
}

// A window rule when its cut-off is given, then the time-to-live rule at now.
Result<std::uint64_t> purge_with_ttl(sql::ConnectionPool& pool, PurgeRule window_rule, PurgeRule ttl_rule,
                                     std::optional<std::int64_t> cutoff) {
  // Taken once, before the window purge, so a row that expires while that runs waits for the next
  // call.
  const std::int64_t now = now_ms();
  std::uint64_t total = 0;
  if (cutoff) {
    DROVEK_TRY_ASSIGN(total, purge_in_batches(pool, window_rule, *cutoff));
  }
  // If this pass fails, the caller gets the error and not the total, though the batches of the
  // window rule are already committed.
  DROVEK_TRY_ASSIGN(const std::uint64_t expired, purge_in_batches(pool, ttl_rule, now));
  return total + expired;
}

Result<std::uint64_t> count(sql::Connection& connection, PurgeRule rule, std::optional<std::int64_t> instant) {
  // A missing cut-off means the rule is off, so it counts zero without a query. The time-to-live
  // rules are passed a plain instant, which always converts to a set one.
  if (!instant) return std::uint64_t{0};
  DROVEK_TRY_ASSIGN(const auto rows, connection.query_one<std::int64_t>(
                                          sql::count_purge_rows(connection.dialect(), rule, *instant),
                                          [](const sql::Row& row) { return row.int64(0); }));
  return static_cast<std::uint64_t>(rows.value_or(0));
}

}  // namespace

Result<std::uint64_t> purge_completed_with_ttl(sql::ConnectionPool& pool, std::optional<std::int64_t> cutoff) {
  return purge_with_ttl(pool, PurgeRule::ArchivedJobsExpired, PurgeRule::ArchivedJobsExpiredTtl, cutoff);
}

Result<std::uint64_t> purge_dead_with_ttl(sql::ConnectionPool& pool, std::optional<std::int64_t> cutoff) {
  return purge_with_ttl(pool, PurgeRule::DeadLetterExpired, PurgeRule::DeadLetterExpiredTtl, cutoff);
}

Result<std::uint64_t> purge_dead_failed_before(sql::ConnectionPool& pool, std::int64_t cutoff) {
  return purge_in_batches(pool, PurgeRule::DeadLetterFailedBefore, cutoff);
}

Result<std::uint64_t> purge_completed_before(sql::ConnectionPool& pool, std::int64_t cutoff) {
  return purge_in_batches(pool, PurgeRule::ArchivedCompletedBefore, cutoff);
}

// Logs, and the metrics and errors below, are purged by age alone, in a single pass with no
// time-to-live rule after it.
Result<std::uint64_t> purge_task_logs(sql::ConnectionPool& pool, std::int64_t cutoff) {
  return purge_in_batches(pool, PurgeRule::TaskLogsLoggedBefore, cutoff);
}

Result<std::uint64_t> purge_task_metrics(sql::ConnectionPool& pool, std::int64_t cutoff) {
  return purge_in_batches(pool, PurgeRule::TaskMetricsRecordedBefore, cutoff);
}

Result<std::uint64_t> purge_job_errors(sql::ConnectionPool& pool, std::int64_t cutoff) {
  return purge_in_batches(pool, PurgeRule::JobErrorsFailedBefore, cutoff);
}

Result<RetentionCounts> dry_run_retention(sql::ConnectionPool& pool, const RetentionCutoffs& cutoffs,
                                          std::int64_t now) {
  // One connection serves all the counts, but they are separate statements outside a transaction,
  // so a write in between may show in the later ones only.
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  RetentionCounts counts;
  DROVEK_TRY_ASSIGN(const std::uint64_t archived,
                    count(*connection, PurgeRule::ArchivedJobsExpired, cutoffs.archived_jobs));
  DROVEK_TRY_ASSIGN(const std::uint64_t archived_ttl, count(*connection, PurgeRule::ArchivedJobsExpiredTtl, now));
  // Adding is right because the two rules match different jobs: those without a time-to-live of
  // their own and those with one.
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

}  // namespace drovek::sql_ops
