#pragma once
// Jobs that wait for other jobs: the check made when a job is stored, the
// release of those whose last dependency completes, the walk to everything
// downstream and the cancellation of what can no longer run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

inline constexpr std::string_view kReasonDependencyFailed = "dependency failed";
inline constexpr std::string_view kReasonDependencyCancelled = "dependency cancelled";

// Whether a job stored behind `dependency_id` in `namespace_` must wait for
// it: true while it is live (and neither Dead nor Cancelled), false once it
// is archived as Complete. Each such edge counts once toward the job's
// `awaiting_deps`, as completion takes each edge off once. Otherwise the DependencyNotFound error, which
// rolls the caller's transaction back. On PostgreSQL the live row stays
// held until the caller's transaction ends, so its completion, which must
// release the new job, cannot commit without seeing it.
Result<bool> check_dependency(sql::Connection& connection, const std::string& dependency_id,
                              const std::optional<std::string>& namespace_);

// Takes the edges to `completed`, which the caller's transaction has just
// archived as Complete, off their dependents' counts of unfinished
// dependencies: a dependent whose count reaches 0 is claimable, and is
// announced on the store's change channel when it has one. Its cost follows
// the dependents, not the jobs waiting elsewhere.
Status release_waiting_dependents(sql::Connection& connection, std::span<const std::string> completed);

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
