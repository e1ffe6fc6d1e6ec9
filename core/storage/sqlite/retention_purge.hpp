#pragma once
// The retention purge of an SQLite queue. Rows go in batches of at most 500,
// each batch its own short write transaction, and one call stops after 200
// batches so a large backlog never holds the write lock for long; the rest
// goes on the next call. A failing batch returns its error; the batches
// before it stay deleted.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Cut-offs of the five windows for a dry run; an absent one counts nothing
// by age.
struct RetentionCutoffs {
  std::optional<std::int64_t> archived_jobs;
  std::optional<std::int64_t> dead_letter;
  std::optional<std::int64_t> task_logs;
  std::optional<std::int64_t> task_metrics;
  std::optional<std::int64_t> job_errors;
};

struct RetentionCounts {
  std::uint64_t archived_jobs = 0;
  std::uint64_t dead_letter = 0;
  std::uint64_t task_logs = 0;
  std::uint64_t task_metrics = 0;
  std::uint64_t job_errors = 0;
  bool operator==(const RetentionCounts&) const = default;
};

// Archived jobs without a time-to-live of their own completed before the
// cut-off (when given), then, always, those whose own time-to-live has run
// out; their dependency links and replay history go with them.
Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteBackend& backend,
                                                      std::optional<std::int64_t> cutoff);
// The same two rules for dead letters, by failed_at.
Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteBackend& backend, std::optional<std::int64_t> cutoff);
Result<std::uint64_t> purge_in_batches_task_logs_sqlite(const SqliteBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> purge_in_batches_task_metrics_sqlite(const SqliteBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> purge_in_batches_job_errors_sqlite(const SqliteBackend& backend, std::int64_t cutoff);

// What the purges would delete with these cut-offs at `now`, deleting
// nothing. Rows with their own time-to-live are counted whatever the
// cut-offs.
Result<RetentionCounts> sqlite_dry_run_retention(const SqliteBackend& backend, const RetentionCutoffs& cutoffs,
                                                 std::int64_t now);

}  // namespace drovek
