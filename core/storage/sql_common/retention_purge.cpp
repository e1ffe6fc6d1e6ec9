/*
 * Builds the statements that purge rows past their retention. A PurgeRule selects a table and id
 * column through shape and a condition through matches, and the two must name the same table for
 * each rule. Purging takes two steps: select a limited batch of ids, then delete by those ids. The
 * remaining deletes take job ids and remove the records kept about those jobs.
 */
#include "core/storage/sql_common/retention_purge.hpp"

#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace a = schema::archived_jobs;
namespace d = schema::dead_letter;
namespace l = schema::task_logs;
namespace m = schema::task_metrics;
namespace e = schema::job_errors;

struct RuleShape {
  schema::TableDecl table;
  ColumnDecl id;
};

RuleShape shape(PurgeRule rule) {
  switch (rule) {
    case PurgeRule::ArchivedJobsExpired:
    case PurgeRule::ArchivedJobsExpiredTtl:
    case PurgeRule::ArchivedCompletedBefore: return {a::table, a::id};
    case PurgeRule::DeadLetterExpired:
    case PurgeRule::DeadLetterExpiredTtl:
    case PurgeRule::DeadLetterFailedBefore: return {d::table, d::id};
    case PurgeRule::TaskLogsLoggedBefore: return {l::table, l::id};
    case PurgeRule::TaskMetricsRecordedBefore: return {m::table, m::id};
    case PurgeRule::JobErrorsFailedBefore: return {e::table, e::id};
  }
  // Reached only by a value no case handles; the fallback of matches tests the same table, so the
  // pair still agrees.
  return {e::table, e::id};
}

// The comparisons are strict, so a row exactly at the instant stays. In the Ttl rules the row's
// own lifetime is added first: completed_at 1000 with result_ttl_ms 500 gives 1500, which is
// purged at instant 1501 but not at 1500.
Condition matches(PurgeRule rule, std::int64_t instant) {
  switch (rule) {
    // Rows with their own lifetime are left to the Ttl rule, so the two rules never pick the same
    // row.
    case PurgeRule::ArchivedJobsExpired: return is_null(a::result_ttl_ms) && lt(a::completed_at, instant);
    case PurgeRule::ArchivedJobsExpiredTtl:
      return (is_not_null(a::result_ttl_ms) && is_not_null(a::completed_at)) &&
             lt(sum(a::completed_at, a::result_ttl_ms), instant);
    case PurgeRule::DeadLetterExpired: return is_null(d::result_ttl_ms) && lt(d::failed_at, instant);
    case PurgeRule::DeadLetterExpiredTtl:
      return is_not_null(d::result_ttl_ms) && lt(sum(d::failed_at, d::result_ttl_ms), instant);
    case PurgeRule::TaskLogsLoggedBefore: return lt(l::logged_at, instant);
    case PurgeRule::TaskMetricsRecordedBefore: return lt(m::recorded_at, instant);
    case PurgeRule::JobErrorsFailedBefore: return lt(e::failed_at, instant);
    case PurgeRule::DeadLetterFailedBefore: return lt(d::failed_at, instant);
    case PurgeRule::ArchivedCompletedBefore:
      // Rows archived with another status stay however old they are, and result_ttl_ms plays no
      // part here.
      return eq(a::status, JobStatus::Complete) && lt(a::completed_at, instant);
  }
  return lt(e::failed_at, instant);
}

// Makes one parameter per id, so the size of the batch has to stay within the database's parameter
// limit.
std::vector<Param> params(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

bool purges_archived_jobs(PurgeRule rule) {
  return rule == PurgeRule::ArchivedJobsExpired || rule == PurgeRule::ArchivedJobsExpiredTtl ||
         rule == PurgeRule::ArchivedCompletedBefore;
}

// Narrower than purges_archived_jobs: the two expiry rules are true there and false here.
bool purges_job_history(PurgeRule rule) { return rule == PurgeRule::ArchivedCompletedBefore; }

// No order is given, so the database decides which matching rows fill the batch.
SqlStatement select_purge_ids(SqlDialect dialect, PurgeRule rule, std::int64_t instant, std::int64_t limit) {
  const RuleShape s = shape(rule);
  return Select(s.table).column(s.id).where(matches(rule, instant)).limit(limit).render(dialect);
}

SqlStatement count_purge_rows(SqlDialect dialect, PurgeRule rule, std::int64_t instant) {
  return Select(shape(rule).table).count_all().where(matches(rule, instant)).render(dialect);
}

// The rule's condition is not tested again, so the ids must come from select_purge_ids under the
// same rule, which also decides the table.
SqlStatement delete_purge_rows_by_ids(SqlDialect dialect, PurgeRule rule, std::span<const std::string> ids) {
  const RuleShape s = shape(rule);
  return Delete(s.table).where(in_list(s.id, params(ids))).render(dialect);
}

// Matches only the job that was replayed; a record naming one of these ids as its replay_job_id
// stays.
SqlStatement delete_replay_history_by_original_job_ids(SqlDialect dialect, std::span<const std::string> ids) {
  namespace r = schema::replay_history;
  return Delete(r::table).where(in_list(r::original_job_id, params(ids))).render(dialect);
}

SqlStatement delete_job_errors_by_job_ids(SqlDialect dialect, std::span<const std::string> ids) {
  return Delete(e::table).where(in_list(e::job_id, params(ids))).render(dialect);
}

SqlStatement delete_task_logs_by_job_ids(SqlDialect dialect, std::span<const std::string> ids) {
  return Delete(l::table).where(in_list(l::job_id, params(ids))).render(dialect);
}

SqlStatement delete_task_metrics_by_job_ids(SqlDialect dialect, std::span<const std::string> ids) {
  return Delete(m::table).where(in_list(m::job_id, params(ids))).render(dialect);
}

}  // namespace drovek::sql
