#pragma once
// What a user does to one job on Redis: cancel a Pending one (with its
// Pending dependents), ask a Running one to stop, report progress, put a
// Running one back. Each checks the job's status and moves it in one
// script, so a job claimed meanwhile is never cancelled as Pending.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// False when the job is not Pending (or outside the namespace).
Result<bool> redis_cancel_job(const RedisBackend& backend, const std::string& job_id,
                              const std::optional<std::string>& namespace_);
// True when the flag was set on a Running job.
Result<bool> redis_request_cancel(const RedisBackend& backend, const std::string& job_id,
                                  const std::optional<std::string>& namespace_);
// A live job's progress; JobNotFound when there is none in the namespace.
// Given the claim of the run that reports it, only while the job still runs
// under that claim (JobTakenBack otherwise).
Status redis_update_progress(const RedisBackend& backend, const std::string& job_id, std::int32_t progress,
                             const std::optional<std::string>& namespace_,
                             const std::optional<ExecutionClaim>& claim = std::nullopt);
// A Running job back to Pending, due at `due`, its execution claim and
// cancel request dropped; false when it was not Running.
Result<bool> redis_requeue_job(const RedisBackend& backend, const std::string& job_id, std::int64_t due);

}  // namespace drovek
