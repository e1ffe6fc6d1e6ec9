#pragma once
// Jobs that wait for other jobs: the check made when a job is stored, the
// check made when it is claimed, the walk to everything downstream and the
// cancellation of what can no longer run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

inline constexpr std::string_view kReasonDependencyFailed = "dependency failed";
inline constexpr std::string_view kReasonDependencyCancelled = "dependency cancelled";

// Ok when the job `dependency_id` can still complete in `namespace_`: live
// and neither Dead nor Cancelled, or archived as Complete. Otherwise the
// DependencyNotFound error, which rolls the caller's transaction back.
Status validate_dependency(sql::Connection& connection, const std::string& dependency_id,
                           const std::optional<std::string>& namespace_);

// Whether every dependency of the job has completed; one that is in neither
// table (purged) no longer holds it back.
Result<bool> dependencies_complete(sql::Connection& connection, const std::string& job_id);

// Cancels every Pending job downstream of `root_id` (which must already
// have left the live table), with the error "{reason}: {root_id}", stamped
// `now`, inside the caller's transaction: the root and its dependents finish
// as one unit, so no dependent is ever left waiting for a job that will
// never complete.
Status cascade_dependents(sql::Connection& connection, const std::string& root_id, std::string_view reason,
                          std::int64_t now, const std::optional<std::string>& namespace_);

// The ids the job waits for, and the ids waiting for it, in the store's
// order. With a namespace, a job not visible in it (live or archived) has
// neither.
Result<std::vector<std::string>> get_dependencies(sql::ConnectionPool& pool, const std::string& job_id,
                                                  const std::optional<std::string>& namespace_);
Result<std::vector<std::string>> get_dependents(sql::ConnectionPool& pool, const std::string& job_id,
                                                const std::optional<std::string>& namespace_);

}  // namespace drovek::sql_ops
