#pragma once
// Jobs that wait for other jobs: the check made when a job is stored, the
// check made when it is claimed, and the walk to everything downstream.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek {

// Ok when the job `dependency_id` can still complete in `namespace_`: live
// and neither Dead nor Cancelled, or archived as Complete. Otherwise the
// DependencyNotFound error, which rolls the caller's transaction back.
Status sqlite_validate_dependencies(sqlite::Connection& connection, const std::string& dependency_id,
                                    const std::optional<std::string>& namespace_);

// Whether every dependency of the job has completed; one that is in neither
// table (purged) no longer holds it back.
Result<bool> sqlite_check_dependencies_complete(sqlite::Connection& connection, const std::string& job_id);

// The ids the job waits for, and the ids waiting for it, in the store's
// order. With a namespace, a job not visible in it (live or archived) has
// neither.
Result<std::vector<std::string>> sqlite_get_dependencies(const SqliteBackend& backend, const std::string& job_id,
                                                         const std::optional<std::string>& namespace_);
Result<std::vector<std::string>> sqlite_get_dependents(const SqliteBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& namespace_);

// Every job downstream of `root`, breadth first, each once, without `root`.
Result<std::vector<std::string>> sqlite_collect_dependents(sqlite::Connection& connection, const std::string& root);

}  // namespace drovek
