#pragma once
// The updates that move a job between states. The ones that race with other
// workers carry the status they expect in their condition (claim: Pending;
// requeue and cancel request: Running), so the affected-row count tells the
// caller whether it won: 0 means the job had already moved on. All three
// ways back to Pending clear started_at, completed_at and error.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Pending -> Running, started_at = now; the claimed row comes back whole
// (read with `job_from_row`), no row when the job was no longer Pending.
SqlStatement update_jobs_claim(SqlDialect dialect, const std::string& id, std::int64_t now);
// Back to Pending at `scheduled_at`, whatever the status (a claim rolled back
// or deferred by the poller).
SqlStatement update_jobs_unclaim(SqlDialect dialect, const std::string& id, std::int64_t scheduled_at);
// Running -> Pending at `now`, clearing a cancel request.
SqlStatement update_jobs_requeue(SqlDialect dialect, const std::string& id, std::int64_t now);
// cancel_requested = 1 while Running.
SqlStatement update_jobs_cancel_request(SqlDialect dialect, const std::string& id,
                                        const std::optional<std::string>& namespace_);
SqlStatement update_jobs_progress(SqlDialect dialect, const std::string& id, std::int32_t progress,
                                  const std::optional<std::string>& namespace_);
// Back to Pending at `retry_at` with retry_count raised by one.
SqlStatement update_jobs_schedule_retry(SqlDialect dialect, const std::string& id, std::int64_t retry_at,
                                        const std::optional<std::string>& namespace_);

}  // namespace drovek::sql
