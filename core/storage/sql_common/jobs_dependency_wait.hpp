#pragma once
// Jobs that wait for unfinished dependencies stay out of the claim's way:
// their `awaiting_deps` flag is set when they are stored behind a job that
// has not completed, and the claim reads only rows without it, so a claim
// costs the same whether none or thousands of jobs wait. The transaction
// that completes a job clears the flag of each dependent whose last
// dependency that was. A job waits while a dependency is still live, or
// archived with another end than Complete; one gone from both tables
// (purged) holds nothing back. A dependency that fails or is cancelled takes
// its dependents with it instead (jobs_cancel_pending.hpp).
#include <span>
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Releases the waiting dependents of the jobs `completed` (already archived
// in the same transaction) that no longer wait for anything. On PostgreSQL
// a first statement locks those dependents in id order: two transactions
// that complete the last two dependencies of one job then take turns, and
// the second sees the first's completion, so neither leaves the job waiting
// for good. Nothing is read back; the statements may be deferred.
std::vector<SqlStatement> release_waiting_dependents(SqlDialect dialect, std::span<const std::string> completed);

// The migration's backfill: every pending job that waits gets the flag.
std::string awaiting_deps_backfill(SqlDialect dialect);

}  // namespace drovek::sql
