#include "core/storage/dispatch/outcomes.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/sqlite/outcomes.hpp"

namespace drovek {

using dispatch::route;

Status storage_complete_jobs(const StorageBackend& backend, const std::vector<JobSuccess>& successes,
                             const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_complete_job(b, successes, namespace_); });
}

Result<FailureStored> storage_fail_attempt(const StorageBackend& backend, const FailedAttempt& attempt,
                                           const AfterFailure& after, const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_fail_attempt(b, attempt, after, namespace_); });
}

Result<std::optional<Job>> storage_cancel_run(const StorageBackend& backend, const CancelledRun& run,
                                              const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_cancel_run(b, run, namespace_); });
}

Status storage_fail_job(const StorageBackend& backend, const Job& job, const std::string& error,
                        const std::optional<std::string>& marker) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_fail_job(b, job, error, marker); });
}

Result<bool> storage_requeue_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_requeue_job(b, job_id, due); });
}

}  // namespace drovek
