#pragma once
// Taking due jobs out of a queue: Pending to Running, queue by queue in the
// caller's order, highest priority first, then oldest first (or newest first
// for a queue that dispatches newest first). Each queue is claimed in one
// write transaction of its own. A claim takes the jobs of its namespace, or
// without one the jobs that have none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"

namespace drovek::sql_ops {

// Claims given an execution claim also record it as each claimed job's, in
// the claim's own transaction: one commit per claim instead of two, and no
// moment at which a job is Running without a claim. A claim left over from
// an earlier run of the job gives way to the new one.
using ExecutionOwner = std::optional<ExecutionClaim>;

Result<std::optional<Job>> claim_next(sql::ConnectionPool& pool, const std::vector<std::string>& queues,
                                      std::int64_t now, const std::optional<std::string>& namespace_, const DispatchOrderFlags& order,
                                      const ExecutionOwner& owner = std::nullopt);
// Up to `limit` jobs in claim order. When a later queue fails, the jobs
// already claimed (and committed) are still returned, the error logged:
// dropping them would leave them Running with nobody to run them.
Result<std::vector<Job>> claim_batch(sql::ConnectionPool& pool, const std::vector<std::string>& queues,
                                     std::int64_t now, const std::optional<std::string>& namespace_, std::uint64_t limit,
                                     const DispatchOrderFlags& order, const ExecutionOwner& owner = std::nullopt);
// Puts a claimed job back to Pending, due at `scheduled_at`, whatever its
// status: the undo of a claim the caller could not dispatch. Given the
// claim it was made under, only while the job still has that claim, which
// goes in the same transaction; else JobTakenBack and nothing changes.
Status unclaim_job(sql::ConnectionPool& pool, const std::string& job_id, std::int64_t scheduled_at,
                   const std::optional<ExecutionClaim>& claim = std::nullopt);

}  // namespace drovek::sql_ops
