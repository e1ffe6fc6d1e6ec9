#pragma once
// The worker registry: one row per running worker, kept fresh by heartbeats.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek::sql {

// The worker's row as registered at `now`: heartbeat and start both now,
// status "active". SQLite replaces the whole row (an absent value becomes
// NULL); PostgreSQL updates the present values and keeps the others.
SqlStatement upsert_workers(SqlDialect dialect, const WorkerRegistration& worker, std::int64_t now);
// Stamps the heartbeat and replaces the health report (NULL when absent).
// A worker whose row is gone (reaped while it stalled) comes back as a new
// row with the table's defaults (status active, default queue), so its
// running jobs are not taken for orphans; a live row keeps every other
// column.
SqlStatement upsert_workers_heartbeat(SqlDialect dialect, const std::string& worker_id, std::int64_t now,
                                      const std::optional<std::string>& resource_health);
// The same, stamping the heartbeat alone and leaving the health report as it
// is.
SqlStatement upsert_workers_last_heartbeat(SqlDialect dialect, const std::string& worker_id, std::int64_t now);
// worker_id of the workers whose last heartbeat is at or after `cutoff`.
SqlStatement select_workers_live_ids(SqlDialect dialect, std::int64_t cutoff);
SqlStatement delete_workers_by_id(SqlDialect dialect, const std::string& worker_id);

}  // namespace drovek::sql
