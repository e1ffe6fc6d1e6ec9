#pragma once
// Claiming due jobs on Redis, and giving a claimed one back. A claim walks
// only the queues' pending sets (jobs waiting on dependencies are not in
// them) and, within a priority's band of scores, only the due ones. The
// dispatch order is ignored: a pending set keeps no newest-first order.
// A claim for an execution owner whose connection fails after the call
// went out reads back what it took from the receipt it left on the server
// (see job_claim.cpp), so that a lost reply loses no jobs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// One due job of the first queue, in the caller's order, that has one, of
// the namespace (without one, of no namespace). Given an execution claim,
// it is recorded as the job's in the same step. A due
// job whose expiry has passed ends Cancelled ("expired before execution")
// with its dependents, and the claim goes on.
Result<std::optional<Job>> redis_claim_next(const RedisBackend& backend, const std::vector<std::string>& queues,
                                            std::int64_t now, const std::optional<std::string>& namespace_,
                                            const DispatchOrderFlags& order,
                                            const std::optional<ExecutionClaim>& claim = std::nullopt);
// Up to `limit` due jobs, queue by queue, as above, in one step.
Result<std::vector<Job>> redis_claim_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                           std::int64_t now, const std::optional<std::string>& namespace_,
                                           std::uint64_t limit, const DispatchOrderFlags& order,
                                           const std::optional<ExecutionClaim>& claim = std::nullopt);
// A live job back to Pending, due at `due`, without spending a retry;
// JobNotFound when it is not live. Given a claim, only while the job runs
// under it (JobTakenBack otherwise), and the claim goes with the move.
Status redis_unclaim_job(const RedisBackend& backend, const std::string& job_id, std::int64_t due,
                        const std::optional<ExecutionClaim>& claim = std::nullopt);

}  // namespace drovek
