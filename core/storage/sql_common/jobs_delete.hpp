#pragma once
// The deletes of `jobs`, `archived_jobs` and `job_dependencies`. A finished
// job leaves `jobs` only after its archive row was written in the same
// transaction; the archive and the dependency edges are removed by the
// batched purge, a batch of ids at a time.
#include <cstddef>
#include <span>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Ids per dependency delete: the ids appear in two lists, and SQLite binds
// one parameter per id, so 450 keeps a statement at 900 parameters.
inline constexpr std::size_t kDependencyDeleteChunk = 450;

SqlStatement delete_jobs_by_id(SqlDialect dialect, const std::string& id);
SqlStatement delete_archived_jobs_by_ids(SqlDialect dialect, std::span<const std::string> ids);
// The edges of the purged jobs in both directions: what they waited for and
// what waited for them.
SqlStatement delete_job_dependencies_by_job_ids(SqlDialect dialect, std::span<const std::string> ids);

}  // namespace drovek::sql
