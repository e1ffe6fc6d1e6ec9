#pragma once
// The archive sweep: finished jobs still in `jobs` whose completed_at lies
// before a cut-off move to `archived_jobs`. Two fixed texts per dialect (an
// INSERT ... SELECT is beyond the builder), each binding the cut-off once. A
// job already archived is skipped by the copy and still deleted, so the
// sweep always empties `jobs` of finished rows.
#include <cstdint>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

SqlStatement copy_finished_jobs_to_archive(SqlDialect dialect, std::int64_t cutoff);
SqlStatement delete_finished_jobs(SqlDialect dialect, std::int64_t cutoff);

}  // namespace drovek::sql
