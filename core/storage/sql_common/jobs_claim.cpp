#include "core/storage/sql_common/jobs_claim.hpp"

#include "core/storage/job_state.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/job_columns.hpp"

namespace drovek::sql {

namespace j = schema::jobs;

std::array<OrderTerm, 3> claim_order(bool last_in_first_out) {
  if (last_in_first_out) return {desc(j::priority), desc(j::scheduled_at), desc(j::id)};
  return {desc(j::priority), asc(j::scheduled_at), asc(j::id)};
}

namespace {

// The rows after `p` in claim_order: lower priority, or the same priority
// and later (earlier under LIFO) in time, or the same instant and a
// larger (smaller) id.
Condition after_position(const CandidatePosition& p, bool last_in_first_out) {
  auto later = [&](const ColumnDecl& column, Param value) {
    return last_in_first_out ? lt(column, std::move(value)) : gt(column, std::move(value));
  };
  return lt(j::priority, p.priority) ||
         (eq(j::priority, p.priority) &&
          (later(j::scheduled_at, p.scheduled_at) || (eq(j::scheduled_at, p.scheduled_at) && later(j::id, p.id))));
}

}  // namespace

SqlStatement select_jobs_claim_candidates(SqlDialect dialect, const std::string& queue, std::int64_t now,
                                          const std::optional<std::string>& namespace_, std::int64_t limit,
                                          bool last_in_first_out, const std::optional<CandidatePosition>& after) {
  Select select(j::table);
  select.columns(job_listing_columns)
      .where(eq(j::queue, queue))
      .where(eq(j::status, required_status(JobMove::Claim)))
      .where(eq(j::awaiting_deps, std::int32_t{0}))
      .where(le(j::scheduled_at, now))
      .where(namespace_ ? eq(j::namespace_, *namespace_) : is_null(j::namespace_));
  if (after) select.where(after_position(*after, last_in_first_out));
  return select.order_by(claim_order(last_in_first_out)).limit(limit).for_update_skip_locked().render(dialect);
}

}  // namespace drovek::sql
