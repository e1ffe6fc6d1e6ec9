#pragma once
// Housekeeping over the job indexes on Redis: finishing Pending jobs in
// bulk (expiry, a revoked task, a purged queue), and finding the Running
// jobs that timed out or lost their worker. Each index is read once; each
// chunk of its members is finished by one script, which moves only the
// jobs still Pending there, so a job claimed meanwhile runs on and is not
// counted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Pending jobs whose expiry lies before `now` end Cancelled ("expired"),
// with their dependents; only the jobs of the namespace, or without one
// those that have none. The count finished.
Result<std::uint64_t> redis_expire_pending_jobs(const RedisBackend& backend, std::int64_t now,
                                                const std::optional<std::string>& namespace_);
// Pending jobs of the task, or of the queue, of every namespace, end
// Cancelled ("revoked", "purged") with their dependents.
Result<std::uint64_t> redis_revoke_task(const RedisBackend& backend, const std::string& task_name);
Result<std::uint64_t> redis_purge_queue(const RedisBackend& backend, const std::string& queue);

// Running jobs with a time-out (above 0) whose started_at + timeout_ms lies
// before `now`, and whose execution claim no worker of `live_workers` holds.
// The lookups keep to the jobs of the namespace, or without one to those
// that have none.
Result<std::vector<ClaimedJob>> redis_list_running_jobs(const RedisBackend& backend, std::int64_t now,
                                                        const std::vector<std::string>& live_workers,
                                                        const std::optional<std::string>& namespace_);
// Running jobs whose claim a worker outside `live_workers` holds (none when
// the list is empty), with that worker; then those without a claim that
// started before `unclaimed_before`, with an empty owner.
Result<std::vector<ClaimedJob>> redis_find_unclaimed_running_jobs(const RedisBackend& backend,
                                                                  const std::vector<std::string>& live_workers,
                                                                  std::int64_t unclaimed_before,
                                                                  const std::optional<std::string>& namespace_);
// Running jobs whose claim `owner` holds, each with the claim's token and
// when it was made: every running job is read, as a claim an earlier
// version made is in no owner's set.
Result<std::vector<ClaimedJob>> redis_list_running_jobs_claimed_by(const RedisBackend& backend,
                                                                   const std::string& owner,
                                                                   const std::optional<std::string>& namespace_);
// The same from the owner's set of claims alone, which holds every claim
// made by this version: its cost is the owner's claims, whatever the store
// holds besides. One script, which answers the jobs' records without their
// payloads and results.
Result<std::vector<ClaimedJob>> redis_list_held_claims(const RedisBackend& backend, const std::string& owner,
                                                       const std::optional<std::string>& namespace_);

}  // namespace drovek
