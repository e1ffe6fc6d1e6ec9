#pragma once
// The retention purge. Rows go in batches of at most 500, each batch its own
// short write transaction, and one call stops after 200 batches so a large
// backlog never holds the write lock for long; the rest goes on the next
// call, and a call stopped there with rows left logs a warning. A failing
// batch returns its error; the batches before it stay deleted.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Archived jobs without a time-to-live of their own completed before the
// cut-off (when given), then, always, those whose own time-to-live has run
// out; their dependency links and replay history go with them.
Result<std::uint64_t> purge_completed_with_ttl(sql::ConnectionPool& pool, std::optional<std::int64_t> cutoff);
// The same two rules for dead letters, by failed_at.
Result<std::uint64_t> purge_dead_with_ttl(sql::ConnectionPool& pool, std::optional<std::int64_t> cutoff);
// The operator's purges, whatever a row's own time-to-live: dead letters
// failed before the cut-off, and archived Complete jobs completed before it
// with their dependency links, replay history, errors, logs and metrics.
Result<std::uint64_t> purge_dead_failed_before(sql::ConnectionPool& pool, std::int64_t cutoff);
Result<std::uint64_t> purge_completed_before(sql::ConnectionPool& pool, std::int64_t cutoff);
Result<std::uint64_t> purge_task_logs(sql::ConnectionPool& pool, std::int64_t cutoff);
Result<std::uint64_t> purge_task_metrics(sql::ConnectionPool& pool, std::int64_t cutoff);
Result<std::uint64_t> purge_job_errors(sql::ConnectionPool& pool, std::int64_t cutoff);

// What the purges would delete with these cut-offs at `now`, deleting
// nothing. Rows with their own time-to-live are counted whatever the
// cut-offs.
Result<RetentionCounts> dry_run_retention(sql::ConnectionPool& pool, const RetentionCutoffs& cutoffs,
                                          std::int64_t now);

}  // namespace drovek::sql_ops
