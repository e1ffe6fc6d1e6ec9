#include "core/storage/sql_common/jobs_claim.hpp"

#include <fmt/format.h>

#include "core/storage/job_state.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/jobs_unreadable.hpp"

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

// PostgreSQL's system column: where the row's current version lies.
constexpr ColumnDecl kRowPosition{j::kName, "ctid", schema::decl::kText, schema::decl::kNotNull};

constexpr std::int32_t kClaimableStatus = static_cast<std::int32_t>(required_status(JobMove::Claim));

// The due pending jobs of the queue that wait for nothing, in claim order.
// On PostgreSQL status and dependency count are constants in the text, as
// in the predicate of its claim indexes, so that every plan can use them;
// SQLite binds them, its index serving either way. SQLite also takes the
// rows whose due time is stored as text or a blob (above every number),
// for the claim to set aside: they lie in the index range its walk reads
// anyway, and would otherwise wait there unseen.
Select& due_candidates(Select& select, SqlDialect dialect, const std::string& queue, std::int64_t now,
                       const std::optional<std::string>& namespace_, bool last_in_first_out) {
  const bool constants = dialect == SqlDialect::Postgres;
  return select.where(eq(j::queue, queue))
      .where(constants ? eq_constant(j::status, kClaimableStatus) : eq(j::status, kClaimableStatus))
      .where(constants ? eq_constant(j::awaiting_deps, 0) : eq(j::awaiting_deps, std::int32_t{0}))
      .where(constants ? le(j::scheduled_at, now) : le(j::scheduled_at, now) || ge(j::scheduled_at, std::string()))
      .where(namespace_ ? eq(j::namespace_, *namespace_) : is_null(j::namespace_))
      .order_by(claim_order(last_in_first_out));
}

}  // namespace

std::string claim_index_predicate(bool namespaced) {
  return fmt::format(R"("{}" = {} AND "{}" = 0 AND "{}" IS {}NULL)", j::status.name, kClaimableStatus,
                     j::awaiting_deps.name, j::namespace_.name, namespaced ? "NOT " : "");
}

SqlStatement select_jobs_claim_candidates(SqlDialect dialect, const std::string& queue, std::int64_t now,
                                          const std::optional<std::string>& namespace_, std::int64_t limit,
                                          bool last_in_first_out, const std::optional<CandidatePosition>& after) {
  Select select(j::table);
  select.columns(job_listing_columns);
  if (dialect == SqlDialect::Sqlite) select.column(kJobRowId);
  due_candidates(select, dialect, queue, now, namespace_, last_in_first_out);
  if (after) select.where(after_position(*after, last_in_first_out));
  return select.limit(limit).for_update_skip_locked().render(dialect);
}

// WITH picked AS (<ctid and expires_at of the first `wanted` candidates, locked>),
//   claimed AS (UPDATE jobs SET status = Running, started_at = now
//               WHERE jobs.ctid = ANY (ARRAY(SELECT picked.ctid FROM picked))
//                 AND (jobs.expires_at IS NULL OR jobs.expires_at >= now)
//               RETURNING <the 25 job columns>),
//   owned AS (INSERT INTO execution_claims (job_id, worker_id, claimed_at, claim_token)
//             SELECT claimed.id, owner, now, token FROM claimed
//             ON CONFLICT (job_id) DO UPDATE SET worker_id = EXCLUDED.worker_id,
//                                                claimed_at = EXCLUDED.claimed_at,
//                                                claim_token = EXCLUDED.claim_token)
// SELECT claimed.<25 columns>, seen.expired
//   FROM (SELECT count(*) AS expired FROM picked WHERE picked.expires_at < now) AS seen
//   LEFT JOIN claimed ON TRUE ORDER BY <claim_order, on claimed>
SqlStatement claim_due_jobs_postgres(const std::string& queue, std::int64_t now,
                                     const std::optional<std::string>& namespace_, std::int64_t wanted,
                                     bool last_in_first_out, const std::optional<ExecutionClaim>& owner) {
  namespace c = schema::execution_claims;
  constexpr std::string_view picked = "picked";
  constexpr std::string_view claimed = "claimed";
  constexpr std::string_view seen = "seen";
  constexpr std::string_view expired = "expired";
  // A column of one of the statement's own relations.
  const auto column_of = [](StatementWriter& out, std::string_view relation, std::string_view column) {
    out.write_identifier(relation);
    out.write(".");
    out.write_identifier(column);
  };

  Select candidates(j::table);
  candidates.column(kRowPosition).column(j::expires_at);
  due_candidates(candidates, SqlDialect::Postgres, queue, now, namespace_, last_in_first_out);
  StatementWriter out(SqlDialect::Postgres);
  out.write("WITH ");
  out.write_identifier(picked);
  out.write(" AS (");
  out.write_leading(candidates.limit(wanted).for_update_skip_locked().render(SqlDialect::Postgres));

  out.write("), ");
  out.write_identifier(claimed);
  out.write(" AS (UPDATE ");
  out.write_identifier(j::table.name);
  out.write(" SET ");
  out.write_identifier(j::status.name);
  out.write(" = " + stored_status_text(job_move_rule(JobMove::Claim).to) + ", ");
  out.write_identifier(j::started_at.name);
  out.write(" = ");
  out.write_bind(now);
  // The picked rows, fetched where they lie: a planner that believes the
  // table empty takes any plan for a join on the id, or for an id list,
  // as free, a walk of a whole index among them, but nothing beats a fetch
  // by position. Picking locked each row while it was pending, and no
  // other transaction moves it before this one ends, so the status is not
  // tested again. A row another transaction changed between this
  // statement's snapshot and its lock lies at a position the snapshot does
  // not see; it stays pending for the next claim.
  out.write(" WHERE ");
  out.write_column_ref(kRowPosition);
  out.write(" = ANY (ARRAY(SELECT ");
  column_of(out, picked, kRowPosition.name);
  out.write(" FROM ");
  out.write_identifier(picked);
  out.write(")) AND (");
  out.write_column_ref(j::expires_at);
  out.write(" IS NULL OR ");
  out.write_column_ref(j::expires_at);
  out.write(" >= ");
  out.write_bind(now);
  out.write(") RETURNING ");
  for (std::size_t i = 0; i < job_columns.size(); ++i) {
    if (i > 0) out.write(", ");
    out.write_column_ref(job_columns[i]);
  }
  out.write(")");

  if (owner) {
    out.write(", ");
    out.write_identifier("owned");
    out.write(" AS (INSERT INTO ");
    out.write_identifier(c::table.name);
    out.write(" (");
    out.write_identifier(c::job_id.name);
    out.write(", ");
    out.write_identifier(c::worker_id.name);
    out.write(", ");
    out.write_identifier(c::claimed_at.name);
    out.write(", ");
    out.write_identifier(c::claim_token.name);
    out.write(") SELECT ");
    column_of(out, claimed, j::id.name);
    out.write(", ");
    out.write_bind(owner->owner);
    out.write(", ");
    out.write_bind(now);
    out.write(", ");
    out.write_bind(owner->token);
    out.write(" FROM ");
    out.write_identifier(claimed);
    out.write(" ON CONFLICT (");
    out.write_identifier(c::job_id.name);
    out.write(") DO UPDATE SET ");
    for (const ColumnDecl* column : {&c::worker_id, &c::claimed_at, &c::claim_token}) {
      if (column != &c::worker_id) out.write(", ");
      out.write_identifier(column->name);
      out.write(" = EXCLUDED.");
      out.write_identifier(column->name);
    }
    out.write(")");
  }

  out.write(" SELECT ");
  for (const ColumnDecl& column : job_columns) {
    column_of(out, claimed, column.name);
    out.write(", ");
  }
  column_of(out, seen, expired);
  out.write(" FROM (SELECT count(*) AS ");
  out.write_identifier(expired);
  out.write(" FROM ");
  out.write_identifier(picked);
  out.write(" WHERE ");
  column_of(out, picked, j::expires_at.name);
  out.write(" < ");
  out.write_bind(now);
  out.write(") AS ");
  out.write_identifier(seen);
  out.write(" LEFT JOIN ");
  out.write_identifier(claimed);
  out.write(" ON TRUE ORDER BY ");
  const auto order = claim_order(last_in_first_out);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.write(", ");
    column_of(out, claimed, order[i].column.name);
    out.write(order[i].direction == Direction::Desc ? " DESC" : " ASC");
  }
  return std::move(out).finish();
}

}  // namespace drovek::sql
