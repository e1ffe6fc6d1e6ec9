/*
 * Builds the SELECTs that look up single jobs, gather batches for bulk finishing, join running
 * jobs to their execution claims and walk the dependency edges. Two namespace rules run through
 * them: `namespace_filter` drops the condition when no namespace is given, while `namespace_scope`
 * then asks for jobs without one. Several reads take their status from `required_status`, which
 * ties them to the move the caller is about to make. The reads that lock rows protect them only
 * until the transaction ends, so the writes that rely on them belong in the same transaction.
 */
#include "core/storage/sql_common/jobs_select.hpp"

#include <vector>

#include "core/storage/job_state.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace j = schema::jobs;
constexpr std::int64_t kOneRow = 1;

// Gives one parameter per id and does not split the list, so its size is for the caller to bound.
std::vector<Param> id_params(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

// No namespace means no condition here, which is the opposite of `namespace_scope` below;
// exchanging the two changes which jobs a read reaches.
std::optional<Condition> namespace_filter(const OptText& namespace_) {
  if (!namespace_) return std::nullopt;
  return eq(j::namespace_, *namespace_);
}

// A worker's own jobs: those of its namespace, or those without one.
Condition namespace_scope(const OptText& namespace_) {
  // The NULL case needs its own test, as `namespace = NULL` is never true in SQL.
  return namespace_ ? eq(j::namespace_, *namespace_) : is_null(j::namespace_);
}

}  // namespace

SqlStatement select_jobs_by_id(SqlDialect dialect, const std::string& id) {
  return Select(j::table).columns(job_columns).where(eq(j::id, id)).limit(kOneRow).render(dialect);
}

// A key-share lock holds off deletion of the row but is shared, so several new jobs can depend on
// the same one at once without waiting for each other.
SqlStatement select_jobs_dependency_held(SqlDialect dialect, const std::string& id) {
  return Select(j::table).columns(job_listing_columns).where(eq(j::id, id)).limit(kOneRow).for_key_share().render(dialect);
}

SqlStatement select_archived_jobs_by_id(SqlDialect dialect, const std::string& id) {
  namespace a = schema::archived_jobs;
  return Select(a::table).columns(archived_job_columns).where(eq(a::id, id)).limit(kOneRow).render(dialect);
}

// An empty result does not tell a missing job from one whose status has moved on.
SqlStatement select_jobs_by_id_and_status(SqlDialect dialect, const std::string& id, JobStatus status) {
  return Select(j::table)
      .columns(job_columns)
      .where(eq(j::id, id))
      .where(eq(j::status, status))
      .limit(kOneRow)
      .for_update()
      .render(dialect);
}

// Applies no namespace condition; the namespace is returned with the flag so that the caller can
// compare it.
SqlStatement select_jobs_cancel_requested(SqlDialect dialect, const std::string& id) {
  return Select(j::table)
      .column(j::cancel_requested)
      .column(j::namespace_)
      .where(eq(j::id, id))
      .limit(kOneRow)
      .render(dialect);
}

// Only unfinished jobs hold a key, so a row in another status does not block its reuse. There is
// no ordering: the limit of 1 relies on at most one such job per key.
SqlStatement select_jobs_by_unique_key(SqlDialect dialect, const std::string& unique_key) {
  return Select(j::table)
      .columns(job_columns)
      .where(eq(j::unique_key, unique_key))
      .where(in_list(j::status, {JobStatus::Pending, JobStatus::Running}))
      .limit(kOneRow)
      .render(dialect);
}

// The batch has no ordering, so the caller must move the returned jobs out of Pending before
// reading again, or the same rows may come back. With 1200 expired jobs the reads give 500, 500
// and 200, and the short one ends the loop.
SqlStatement select_jobs_expired_pending(SqlDialect dialect, std::int64_t now, const OptText& namespace_) {
  return Select(j::table)
      .columns(job_listing_columns)
      .where(eq(j::status, required_status(JobMove::Expire)))
      .where(is_not_null(j::expires_at))
      .where(lt(j::expires_at, now))
      .where(namespace_scope(namespace_))
      .limit(kPendingBatchLimit)
      .render(dialect);
}

// Takes no namespace, so it gathers the queue's pending jobs from all of them.
SqlStatement select_jobs_pending_by_queue(SqlDialect dialect, const std::string& queue) {
  return Select(j::table)
      .columns(job_listing_columns)
      .where(eq(j::status, required_status(JobMove::CancelPending)))
      .where(eq(j::queue, queue))
      .limit(kPendingBatchLimit)
      .render(dialect);
}

SqlStatement select_jobs_pending_by_task(SqlDialect dialect, const std::string& task_name) {
  return Select(j::table)
      .columns(job_listing_columns)
      .where(eq(j::status, required_status(JobMove::CancelPending)))
      .where(eq(j::task_name, task_name))
      .limit(kPendingBatchLimit)
      .render(dialect);
}

// The left join keeps timed-out jobs that have no claim. A job started at 10000 with a timeout of
// 5000 is picked at 15001 but not at 15000. No limit is set, so one read returns all overdue jobs
// in scope.
SqlStatement select_jobs_running_timed_out(SqlDialect dialect, std::int64_t now, const OptText& namespace_) {
  namespace c = schema::execution_claims;
  return Select(j::table)
      .columns(job_listing_columns)
      .column(c::worker_id)
      .column(c::claim_token)
      .left_join(c::table, eq_column(c::job_id, j::id))
      .where(Composed(eq(j::status, JobStatus::Running))
                 .add(is_not_null(j::started_at))
                 .add(gt(j::timeout_ms, std::int64_t{0}))
                 .add(lt(sum(j::started_at, j::timeout_ms), now))
                 .add(namespace_scope(namespace_)))
      .render(dialect);
}

// The left join followed by the NULL test on the claim's job_id keeps exactly the jobs with no
// matching claim; an inner join would return none. A job started at or after `started_before` is
// left alone even if it is unclaimed.
SqlStatement select_jobs_running_unclaimed(SqlDialect dialect, std::int64_t started_before, const OptText& namespace_) {
  namespace c = schema::execution_claims;
  return Select(j::table)
      .columns(job_listing_columns)
      .left_join(c::table, eq_column(c::job_id, j::id))
      .where(Composed(eq(j::status, JobStatus::Running))
                 .add(is_null(c::job_id))
                 .add(lt(j::started_at, started_before))
                 .add(namespace_scope(namespace_)))
      .render(dialect);
}

// Ids that are not running or lie outside the scope are simply absent, and the order is not that
// of `ids`, so match rows by id and not by position.
SqlStatement select_jobs_running_by_ids(SqlDialect dialect, std::span<const std::string> ids,
                                        const OptText& namespace_) {
  return Select(j::table)
      .columns(job_listing_columns)
      .where(Composed(in_list(j::id, id_params(ids)))
                 .add(eq(j::status, JobStatus::Running))
                 .add(namespace_scope(namespace_)))
      .render(dialect);
}

SqlStatement select_jobs_running_whole_by_ids(SqlDialect dialect, std::span<const std::string> ids,
                                              const OptText& namespace_) {
  namespace c = schema::execution_claims;
  // The claim columns must stay directly after `job_columns`, since `kClaimColumnsAfterJob` is
  // computed from that size. Only the job rows are locked: PostgreSQL refuses FOR UPDATE on the
  // nullable side of an outer join, which is where the claim stands.
  return Select(j::table)
      .columns(job_columns)
      .column(c::worker_id)
      .column(c::claim_token)
      .left_join(c::table, eq_column(c::job_id, j::id))
      .where(Composed(in_list(j::id, id_params(ids)))
                 .add(eq(j::status, required_status(JobMove::Complete)))
                 .add(namespace_filter(namespace_)))
      .for_update_of_from()
      .render(dialect);
}

// Reads no job columns, so the worker is column 0 and the token column 1, not at
// `kClaimColumnsAfterJob`.
SqlStatement select_running_job_claim(SqlDialect dialect, const std::string& id, const OptText& namespace_) {
  namespace c = schema::execution_claims;
  return Select(j::table)
      .column(c::worker_id)
      .column(c::claim_token)
      .left_join(c::table, eq_column(c::job_id, j::id))
      .where(Composed(eq(j::id, id)).add(eq(j::status, JobStatus::Running)).add(namespace_filter(namespace_)))
      .limit(kOneRow)
      .for_update_of_from()
      .render(dialect);
}

// Returns direct edges only, whether or not the dependency has finished; its status is not looked
// at.
SqlStatement select_job_dependencies_by_job(SqlDialect dialect, const std::string& job_id) {
  namespace d = schema::job_dependencies;
  return Select(d::table).column(d::depends_on_job_id).where(eq(d::job_id, job_id)).render(dialect);
}

// Follows the edges the other way, one level deep: jobs waiting for those dependents take further
// reads.
SqlStatement select_job_dependencies_by_dependency(SqlDialect dialect, const std::string& depends_on_job_id) {
  namespace d = schema::job_dependencies;
  return Select(d::table).column(d::job_id).where(eq(d::depends_on_job_id, depends_on_job_id)).render(dialect);
}

// DISTINCT matters because a job has one edge per dependent: if two jobs wait for X, X would
// otherwise come back twice. Ids that are absent from the result have no dependents to release or
// cancel.
SqlStatement select_job_dependencies_waited_for(SqlDialect dialect, std::span<const std::string> ids) {
  namespace d = schema::job_dependencies;
  return Select(d::table)
      .distinct()
      .column(d::depends_on_job_id)
      .where(in_list(d::depends_on_job_id, id_params(ids)))
      .render(dialect);
}

}  // namespace drovek::sql
