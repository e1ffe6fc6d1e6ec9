#pragma once
// The end of a run on Redis. Each outcome is one script: the job's move
// to the archive (or back to Pending for a retry), the release of its
// execution claim, its attempt error or dead-letter entry, and the cascade
// to its Pending dependents, checked against the job as it stands on the
// server. Task metrics are not stored here.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Completes every job of the list; one that is not Running (or outside the
// namespace, or given twice) fails the whole call with JobNotFound and
// nothing changes, but for one whose metric is stored already, which an
// earlier try completed.
Status redis_complete_jobs(const RedisBackend& backend, const std::vector<JobSuccess>& successes,
                           const std::optional<std::string>& namespace_);
Result<FailureStored> redis_fail_attempt(const RedisBackend& backend, const FailedAttempt& attempt,
                                         const AfterFailure& after, const std::optional<std::string>& namespace_);
Result<std::optional<Job>> redis_cancel_run(const RedisBackend& backend, const CancelledRun& run,
                                            const std::optional<std::string>& namespace_);
Status redis_fail_job(const RedisBackend& backend, const Job& job, const std::string& error,
                      const std::optional<std::string>& marker);

}  // namespace drovek
