/*
 * Builds the UPDATE statements for the jobs table as rendered SQL in the given dialect. A status
 * change starts from moving, which takes the target status from the move's rule, then adds the
 * column writes of that move and a condition naming the job by id. The claim and the requeue also
 * add requiring, so the starting status is tested in the same statement that changes it. The
 * results go through fixed, which unwraps without a check, so a new builder has to set a plain
 * column too.
 */
#include "core/storage/sql_common/jobs_update.hpp"

#include "core/storage/job_state.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {

namespace j = schema::jobs;
using schema::assign;
using schema::assign_increment;
using schema::assign_nullable;

// Every statement here sets at least one plain column, so its SET list is
// never empty and rendering cannot fail.
SqlStatement fixed(const Update& update, SqlDialect dialect) { return std::move(update.render(dialect)).value(); }

// An update that sets the move's new status.
Update moving(JobMove move) { return std::move(Update(j::table).set(assign(j::status, job_move_rule(move).to))); }

// The status the move requires, when it requires one (none: no condition).
Composed requiring(JobMove move) {
  // A rule with no starting status gives an empty condition, and the update then matches on its
  // other conditions alone.
  const JobMoveRule rule = job_move_rule(move);
  if (!rule.from) return {};
  return eq(j::status, *rule.from);
}

// Without a namespace the id alone decides; with one, a job stored under another namespace or
// under none does not match and stays unchanged.
Composed by_id_in_namespace(const std::string& id, const std::optional<std::string>& namespace_) {
  Composed condition(eq(j::id, id));
  if (namespace_) condition.add(eq(j::namespace_, *namespace_));
  return condition;
}

}  // namespace

// RETURNING gives the row as it stands after the update, so the caller reads status Running and
// the new started_at without a second select.
SqlStatement update_jobs_claim(SqlDialect dialect, const std::string& id, std::int64_t now) {
  return fixed(moving(JobMove::Claim)
                   .set(assign(j::started_at, now))
                   .where(eq(j::id, id))
                   .where(requiring(JobMove::Claim))
                   .returning(j::columns),
               dialect);
}

// retry_count and cancel_requested are left as they are, so giving a claim back costs the job no
// retry and drops no cancel request.
SqlStatement update_jobs_unclaim(SqlDialect dialect, const std::string& id, std::int64_t scheduled_at) {
  return fixed(moving(JobMove::Unclaim)
                   .set(assign(j::scheduled_at, scheduled_at))
                   .set(assign_nullable(j::started_at, std::nullopt))
                   .set(assign_nullable(j::completed_at, std::nullopt))
                   .set(assign_nullable(j::error, std::nullopt))
                   .where(eq(j::id, id)),
               dialect);
}

// Unlike an unclaim, this resets cancel_requested, so a request made during the ended run does not
// carry over to the next one.
SqlStatement update_jobs_requeue(SqlDialect dialect, const std::string& id, std::int64_t now) {
  return fixed(moving(JobMove::Requeue)
                   .set(assign(j::scheduled_at, now))
                   .set(assign_nullable(j::started_at, std::nullopt))
                   .set(assign_nullable(j::completed_at, std::nullopt))
                   .set(assign_nullable(j::error, std::nullopt))
                   .set(assign(j::cancel_requested, false))
                   .where(eq(j::id, id))
                   .where(requiring(JobMove::Requeue)),
               dialect);
}

// The status stays Running and only the flag changes, so no move is involved and the expected
// status is spelled out. A repeated request still matches and counts as an affected row.
SqlStatement update_jobs_cancel_request(SqlDialect dialect, const std::string& id,
                                        const std::optional<std::string>& namespace_) {
  Composed condition(eq(j::id, id));
  condition.add(eq(j::status, JobStatus::Running));
  if (namespace_) condition.add(eq(j::namespace_, *namespace_));
  return fixed(Update(j::table).set(assign(j::cancel_requested, true)).where(condition), dialect);
}

SqlStatement update_jobs_progress(SqlDialect dialect, const std::string& id, std::int32_t progress,
                                  const std::optional<std::string>& namespace_) {
  return fixed(Update(j::table).set(assign(j::progress, progress)).where(by_id_in_namespace(id, namespace_)),
               dialect);
}

// The database raises the stored count itself, so the caller need not read it first: 2 becomes 3.
// No starting status is required, so each execution that matches counts as one more retry.
SqlStatement update_jobs_schedule_retry(SqlDialect dialect, const std::string& id, std::int64_t retry_at,
                                        const std::optional<std::string>& namespace_) {
  return fixed(moving(JobMove::ScheduleRetry)
                   .set(assign(j::scheduled_at, retry_at))
                   .set(assign_increment(j::retry_count, 1))
                   .set(assign_nullable(j::started_at, std::nullopt))
                   .set(assign_nullable(j::completed_at, std::nullopt))
                   .set(assign_nullable(j::error, std::nullopt))
                   .where(by_id_in_namespace(id, namespace_)),
               dialect);
}

}  // namespace drovek::sql
