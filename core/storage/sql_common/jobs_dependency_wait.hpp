#pragma once
// Jobs that wait for unfinished dependencies stay out of the claim's way:
// `awaiting_deps` counts a job's dependency edges to jobs that have not
// completed, set when it is stored, and the claim reads only rows where it
// is 0, so a claim costs the same whether none or thousands of jobs wait.
// The transaction that completes a job takes its edges off each dependent's
// count. A dependency is unfinished while it is live, or archived with
// another end than Complete; one gone from both tables (purged) holds
// nothing back. A dependency that fails or is cancelled takes its dependents
// with it instead (jobs_cancel_pending.hpp).
//
// The count, not a flag, is what keeps concurrent completions right without
// a lock of their own: two transactions completing a job's last two
// dependencies each subtract from the row, and the second, which waits for
// the first's row lock, subtracts from what the first left.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Takes the edges to `completed` (archived as Complete in the same
// transaction) off their dependents' counts. Nothing is read back: the
// statement may be deferred. Given a channel (PostgreSQL), the statement
// also announces on it (change_notice.hpp) when a dependent's count reached
// 0, and only then: a completion that releases nobody wakes no worker.
SqlStatement release_waiting_dependents(SqlDialect dialect, std::span<const std::string> completed,
                                        const std::optional<std::string>& announce_on = std::nullopt);

// The migration's backfill: every pending job with dependencies gets its
// count of unfinished ones.
std::string awaiting_deps_backfill(SqlDialect dialect);

}  // namespace drovek::sql
