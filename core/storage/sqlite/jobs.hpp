/*
 * Callers hold no connection or transaction across these calls: each takes the backend by const
 * reference and is complete in itself. Jobs are named by their id, and failures come back in the
 * Result or Status, not mixed into the value. The calls that store jobs take no namespace
 * argument, while those that read or control them take an optional one.
 */
#pragma once
// The SQLite backend's job operations: storing jobs, reading them back and
// what a user does to one job. The steps are the SQL backends' shared ones
// (core/storage/sql_ops/), run on this backend's pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Taken by value because the request is moved onwards; passing an rvalue avoids a copy.
Result<Job> sqlite_store_job(const SqliteBackend& backend, NewJob request);
Result<std::vector<Job>> sqlite_enqueue_batch(const SqliteBackend& backend, std::vector<NewJob> requests);
Result<Job> sqlite_enqueue_unique(const SqliteBackend& backend, NewJob request);
Result<std::vector<Job>> sqlite_enqueue_unique_batch(const SqliteBackend& backend, std::vector<NewJob> requests);

// An empty optional in a successful Result is an answer, not a failure, so test both before using
// the job.
Result<std::optional<Job>> sqlite_get_job(const SqliteBackend& backend, const std::string& job_id,
                                          const std::optional<std::string>& namespace_);
Result<QueueStats> sqlite_stats_by_queue(const SqliteBackend& backend, const std::string& queue,
                                         const std::optional<std::string>& namespace_);
Result<std::int64_t> sqlite_count_running_by_task(const SqliteBackend& backend, const std::string& task_name,
                                                  const std::optional<std::string>& namespace_);

// A false inside a successful Result is an answer too; testing the Result alone does not show that
// anything was cancelled.
Result<bool> sqlite_cancel_job(const SqliteBackend& backend, const std::string& job_id,
                               const std::optional<std::string>& namespace_);
Result<bool> sqlite_request_cancel(const SqliteBackend& backend, const std::string& job_id,
                                   const std::optional<std::string>& namespace_);
Result<bool> sqlite_is_cancel_requested(const SqliteBackend& backend, const std::string& job_id,
                                        const std::optional<std::string>& namespace_);
Status sqlite_update_progress(const SqliteBackend& backend, const std::string& job_id, std::int32_t progress,
                              const std::optional<std::string>& namespace_);
// Gives ids, not whole jobs; sqlite_get_job loads the job behind one of them.
Result<std::vector<std::string>> sqlite_get_dependencies(const SqliteBackend& backend, const std::string& job_id,
                                                         const std::optional<std::string>& namespace_);
Result<std::vector<std::string>> sqlite_get_dependents(const SqliteBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& namespace_);

}  // namespace drovek
