#pragma once
// The claim-candidate read: the due pending jobs of one queue that wait for
// no dependency, in dispatch order. Priority always comes first; within a
// priority a first-in-first-out queue takes the earliest scheduled job
// (ties: smallest id) and a last-in-first-out queue the latest (ties:
// largest id). On PostgreSQL the rows are locked for the claiming
// transaction and rows other claimers hold are skipped, so concurrent
// claimers never wait on each other.
//
// `idx_jobs_dequeue` leads with three equalities (queue, status,
// awaiting_deps), so jobs waiting on dependencies are never walked. On
// PostgreSQL two partial indexes hold only the rows a claim may take
// (`claim_index_predicate`), in first-in-first-out claim order: whatever
// the planner believes of the table, walking one in order and stopping at
// the limit is the cheapest plan it sees, so a claim reads neither the jobs
// that wait nor another namespace's, even under statistics taken before
// they came. A last-in-first-out claim sorts the due rows of its own index
// range.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job_operations.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

// ORDER BY of the claim in either dispatch order.
std::array<OrderTerm, 3> claim_order(bool last_in_first_out);

// The predicate of a PostgreSQL claim index, in the schema's DDL form:
// pending, waiting on no dependency, and without a namespace or with one.
// Jobs without a namespace have an index of their own, keyed (queue,
// priority DESC, scheduled_at, id): `namespace IS NULL` in a claim is no
// equality, so an index keyed by the namespace would not give that claim
// its order.
std::string claim_index_predicate(bool namespaced);

// A candidate already looked at: the read continues after it in the claim
// order, for a claimer that walked a whole page without taking enough.
struct CandidatePosition {
  std::int32_t priority;
  std::int64_t scheduled_at;
  std::string id;
};

// With a namespace, only that namespace's jobs are candidates; without one,
// only jobs without a namespace: a namespace separates tenants, and a
// worker serves its own. On SQLite the rowid follows the job listing
// columns, and rows whose due time is not a number are candidates too
// (jobs_unreadable.hpp): the claim sets them aside.
SqlStatement select_jobs_claim_candidates(SqlDialect dialect, const std::string& queue, std::int64_t now,
                                          const std::optional<std::string>& namespace_, std::int64_t limit,
                                          bool last_in_first_out,
                                          const std::optional<CandidatePosition>& after = std::nullopt);

// A whole claim as one PostgreSQL statement, so that it costs one round
// trip and its own commit: the first `wanted` candidates are locked (rows
// other claimers hold are skipped), those not expired turn Running, and,
// given a claim, each gets it as its execution claim (replacing one left
// over from an earlier run of the job). The rows answered are the claimed
// jobs whole (the 25 job columns), in claim order, followed by one more
// column: how many of the locked candidates had expired. Expiring a
// job moves it to the archive with its dependents, which one statement does
// not do, so a caller told of expired candidates claims those through the
// candidate walk. When nothing was claimed one row still comes back, with
// only that count set.
SqlStatement claim_due_jobs_postgres(const std::string& queue, std::int64_t now,
                                     const std::optional<std::string>& namespace_, std::int64_t wanted,
                                     bool last_in_first_out, const std::optional<ExecutionClaim>& owner);
inline constexpr int kClaimedExpiredColumn = static_cast<int>(job_columns.size());

}  // namespace drovek::sql
