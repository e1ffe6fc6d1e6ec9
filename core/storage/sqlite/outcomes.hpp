#pragma once
// The SQLite backend's outcomes of a run: each one transaction, with the
// claim release, metric and attempt error that go with it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Status sqlite_complete_job(const SqliteBackend& backend, const std::vector<JobSuccess>& successes,
                           const std::optional<std::string>& namespace_);
Result<FailureStored> sqlite_fail_attempt(const SqliteBackend& backend, const FailedAttempt& attempt,
                                          const AfterFailure& after, const std::optional<std::string>& namespace_);
Result<std::optional<Job>> sqlite_cancel_run(const SqliteBackend& backend, const CancelledRun& run,
                                             const std::optional<std::string>& namespace_);
Status sqlite_fail_job(const SqliteBackend& backend, const Job& job, const std::string& error,
                       const std::optional<std::string>& marker);
Result<bool> sqlite_requeue_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at);

}  // namespace drovek
