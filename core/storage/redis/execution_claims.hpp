#pragma once
// Execution claims on Redis: which owner runs which job. exec_claim:{job}
// holds "{owner}:{token}" (an owner may hold ":", a token never does; a
// claim written before claims had tokens holds the time it was made in the
// token's place) and lasts as long as its job runs under it: no lifetime
// ends it under a job that runs for days. exec_claims:by_time indexes the claimed jobs by that time, and
// exec_claims:owner:{owner} holds the jobs each owner has claimed, so that
// a worker reads its own claims alone. Each operation changes a claim and
// its index entries in one script.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

namespace redis {

// A claim as exec_claim:{job} holds it, and back.
std::string claim_text(const ExecutionClaim& claim);
ExecutionClaim claim_of_text(const std::string& text);
// The claim a job script is to check, as its argument: "" for none, which
// checks nothing.
std::string claim_text(const std::optional<ExecutionClaim>& claim);

}  // namespace redis

// True when the claim was recorded, false when the job already had one.
Result<bool> redis_claim_execution(const RedisBackend& backend, const std::string& job_id,
                                   const ExecutionClaim& claim);
// One answer per job id, in order, all stamped with the same time.
Result<std::vector<bool>> redis_claim_executions(const RedisBackend& backend, const std::vector<std::string>& job_ids,
                                                 const ExecutionClaim& claim);
// No claim is no error. With a namespace, only the claim of a job of that
// namespace is released.
Status redis_release_execution_claim(const RedisBackend& backend, const std::string& job_id,
                                     const std::optional<std::string>& namespace_);
// Deletes the claims stamped at or before `cutoff`, but for those of jobs
// still running: recovery would take such a job for an orphan, and takes it
// once its owner is gone. Those it keeps lose the lifetime an earlier
// version gave claims. A few hundred claims per script. The count deleted.
Result<std::uint64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace drovek
