#pragma once
// Execution claims on Redis: which owner runs which job. exec_claim:{job}
// holds "{owner}:{claimed at ms}" (an owner may hold ":", the time never
// does) and expires on the server a day after its last write;
// exec_claims:by_time indexes the claimed jobs by that time. Each operation
// changes a claim and its index entry in one script or one transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// True when the claim was recorded, false when the job already had one.
Result<bool> redis_claim_execution(const RedisBackend& backend, const std::string& job_id,
                                   const std::string& worker_id);
// One answer per job id, in order, all stamped with the same time.
Result<std::vector<bool>> redis_claim_executions(const RedisBackend& backend, const std::vector<std::string>& job_ids,
                                                 const std::string& worker_id);
// No claim is no error. With a namespace, only the claim of a job of that
// namespace is released.
Status redis_release_execution_claim(const RedisBackend& backend, const std::string& job_id,
                                     const std::optional<std::string>& namespace_);
// Moves the claim to `new_worker`, stamped now, only while `expected_worker`
// holds it; false when it had moved on, been released or never existed.
Result<bool> redis_reclaim_execution(const RedisBackend& backend, const std::string& job_id,
                                     const std::string& expected_worker, const std::string& new_worker);
// Deletes the claims stamped at or before `cutoff`, but for those of jobs
// still running: recovery would take such a job for an orphan. The count
// deleted.
Result<std::uint64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace drovek
