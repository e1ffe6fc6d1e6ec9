#pragma once
// Taking due jobs for running, and the execution claims that tie a running
// job to the worker that runs it, on the backend the queue holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek {

// One due job of the first queue, in the caller's order, that has one;
// `order` says which queues dispatch newest first. Given an execution
// claim (its owner, and a token of this call alone), the claimed job gets
// it in the same transaction (replacing one left over from an earlier run),
// and whatever the run stores later names it.
Result<std::optional<Job>> storage_claim_next(const StorageBackend& backend, const std::vector<std::string>& queues,
                                              std::int64_t now, const std::optional<std::string>& namespace_,
                                              const DispatchOrderFlags& order,
                                              const std::optional<ExecutionClaim>& claim = std::nullopt);
// Up to `limit` due jobs, queue by queue, with their execution claims as
// above. When a later queue fails, the jobs already claimed are still
// returned and the error logged.
Result<std::vector<Job>> storage_claim_batch(const StorageBackend& backend, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_,
                                             std::uint64_t limit, const DispatchOrderFlags& order,
                                             const std::optional<ExecutionClaim>& claim = std::nullopt);
// A claimed job back to Pending, due at `due`, without spending a retry.
// Given the claim it was made under, only while the job still has it, and
// the claim goes with the move (JobTakenBack, and nothing changes, when the
// job no longer runs under it).
Status storage_unclaim_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due,
                           const std::optional<ExecutionClaim>& claim = std::nullopt);

// True when the claim was recorded, false when the job already had one.
Result<bool> storage_claim_execution(const StorageBackend& backend, const std::string& job_id,
                                     const ExecutionClaim& claim);
// One answer per job id, in order: whether its execution claim was recorded.
Result<std::vector<bool>> storage_claim_executions(const StorageBackend& backend,
                                                   const std::vector<std::string>& job_ids,
                                                   const ExecutionClaim& claim);
Status storage_release_execution_claim(const StorageBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_);
// The running jobs whose claims `owner` made (as storage_list_running_jobs_
// claimed_by answers, but for claims made by an earlier version), each with
// the claim's token and when it was made. It reads the owner's claims alone,
// however many jobs other workers or namespaces run, in one statement (one
// script on Redis), and the jobs come without payload or result: a worker
// compares them with the jobs it runs every few seconds.
Result<std::vector<ClaimedJob>> storage_list_held_claims(const StorageBackend& backend, const std::string& owner,
                                                         const std::optional<std::string>& namespace_);

}  // namespace drovek
