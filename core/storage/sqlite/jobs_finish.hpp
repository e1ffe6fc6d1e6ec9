#pragma once
// Ending or resetting a job's run: completion, retry, requeue and the move
// to the dead letters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// The success of one run, as the result handler reports it.
struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::uint64_t wall_time_ns = 0;
};

// Completes every job of the list in one transaction, releasing its claim
// and recording its metric. A job that is not Running fails the whole call
// with "job not found" and nothing changes.
Status sqlite_complete_job(const SqliteBackend& backend, const std::vector<JobSuccess>& successes,
                           const std::optional<std::string>& namespace_);
Status sqlite_mark_job_complete(const SqliteBackend& backend, const std::string& job_id,
                                const std::optional<Bytes>& result, const std::optional<std::string>& namespace_);
// Back to Pending for the next attempt, one retry spent.
Status sqlite_schedule_retry(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at,
                             const std::optional<std::string>& namespace_);
// A Running job back to Pending without spending a retry; its claim goes.
Result<bool> sqlite_requeue_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at);
// Dead-letters the job and cancels its dependents. `metadata` replaces the
// job's own in the dead-letter entry. A job no longer live (it completed,
// or was already failed) is left alone: no entry, no cascade.
Status sqlite_fail_job(const SqliteBackend& backend, const Job& job, const std::string& error,
                       const std::optional<std::string>& metadata);

}  // namespace drovek
