#pragma once
// The worker registry: one row per running worker, kept fresh by heartbeats.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek::sql {

namespace worker_fields {
namespace w = schema::workers;
using R = WorkerRecord;
inline constexpr FieldBinding<R> kBindings[] = {
    bind_field<&R::worker_id>(w::worker_id),   bind_field<&R::last_heartbeat>(w::last_heartbeat),
    bind_field<&R::queues>(w::queues),         bind_field<&R::status>(w::status),
    bind_field<&R::tags>(w::tags),             bind_field<&R::resources>(w::resources),
    bind_field<&R::resource_health>(w::resource_health), bind_field<&R::threads>(w::threads),
    bind_field<&R::started_at>(w::started_at), bind_field<&R::hostname>(w::hostname),
    bind_field<&R::pid>(w::pid),               bind_field<&R::pool_type>(w::pool_type),
    bind_field<&R::sdk>(w::sdk),               bind_field<&R::sdk_version>(w::sdk_version),
    bind_field<&R::instance>(w::instance),
};
}  // namespace worker_fields

inline constexpr auto worker_from_row = row_reader(schema::workers::columns, worker_fields::kBindings);

// The worker's row as registered at `now` (heartbeat and start both now,
// status "active", an absent value NULL), unless a row under its id had a
// heartbeat at or after `live_since`: that holder is alive and keeps the
// row. Returns the worker_id when the row was written.
SqlStatement insert_workers_unless_live(SqlDialect dialect, const WorkerRegistration& worker, std::int64_t now,
                                        std::int64_t live_since);
// The same row written over the one `seen` (the same id, heartbeat and
// instance token): the take-over of a holder known to be gone, which a
// heartbeat of that holder meanwhile defeats.
SqlStatement update_workers_take_over(SqlDialect dialect, const WorkerRegistration& worker, std::int64_t now,
                                      const WorkerRecord& seen);
SqlStatement select_workers_by_id(SqlDialect dialect, const std::string& worker_id);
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
// Every column of every row, in declaration order; no ordering.
SqlStatement select_workers(SqlDialect dialect);
// Sets status "draining" when `draining`, else "active".
SqlStatement update_workers_status(SqlDialect dialect, const std::string& worker_id, bool draining);
// Deletes the workers whose last heartbeat is before `cutoff` and returns
// their worker_id. Choosing and deleting in one statement keeps what is
// reported equal to what was removed: a heartbeat that commits while the
// delete runs keeps its row (PostgreSQL re-checks a row it waited for) and
// its id out of the result.
SqlStatement delete_workers_stale_returning(SqlDialect dialect, std::int64_t cutoff);

}  // namespace drovek::sql
