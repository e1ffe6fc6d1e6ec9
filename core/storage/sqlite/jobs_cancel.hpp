#pragma once
// Cancelling jobs, and cancelling what waits on a job that will never
// complete.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek {

inline constexpr std::string_view kReasonDependencyFailed = "dependency failed";
inline constexpr std::string_view kReasonDependencyCancelled = "dependency cancelled";

// Cancels a Pending job with its dependents; false when it was not Pending
// (or not in the namespace).
Result<bool> sqlite_cancel_job(const SqliteBackend& backend, const std::string& job_id,
                               const std::optional<std::string>& namespace_);
// A run that stopped on request: the job ends Cancelled whatever its status,
// and its dependents are cancelled with it.
Status sqlite_mark_job_cancelled(const SqliteBackend& backend, const std::string& job_id,
                                 const std::optional<std::string>& namespace_);
// Asks a Running job to stop; true when the flag was set.
Result<bool> sqlite_request_cancel(const SqliteBackend& backend, const std::string& job_id,
                                   const std::optional<std::string>& namespace_);
// Whether a stop was asked of the live job; a job gone to the archive, or
// outside the namespace, answers false.
Result<bool> sqlite_is_cancel_requested(const SqliteBackend& backend, const std::string& job_id,
                                        const std::optional<std::string>& namespace_);
// Cancels every Pending job downstream of `root_id`, with the error
// "{reason}: {root_id}", stamped `now`, inside the caller's transaction on
// `connection`: the root and its dependents finish as one unit.
Status sqlite_cascade_dependents(sqlite::Connection& connection, const std::string& root_id,
                                 std::string_view reason, std::int64_t now,
                                 const std::optional<std::string>& namespace_);

}  // namespace drovek
