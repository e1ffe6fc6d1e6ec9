#pragma once
// The worker registry: one row per running worker, kept fresh by heartbeats.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek::sql_ops {

// Registers the worker as "active", stamped now, unless a process with a
// fresh heartbeat holds the id: none when registered, else the holder's row.
Result<std::optional<WorkerRecord>> register_worker(sql::ConnectionPool& pool, const WorkerRegistration& registration);
// Registers the worker over the holder's row `seen`, only while it is still
// the same row: whether it did.
Result<bool> take_over_worker(sql::ConnectionPool& pool, const WorkerRegistration& registration,
                              const WorkerRecord& seen);
Status deregister_worker(sql::ConnectionPool& pool, const std::string& worker_id);
// Stamps the heartbeat and replaces the health report (none clears it). A
// worker whose row is gone (reaped while it stalled) is written back, so
// the jobs it still runs are not taken for orphans.
Status worker_heartbeat(sql::ConnectionPool& pool, const std::string& worker_id,
                        const std::optional<std::string>& resource_health);
// Stamps the heartbeat alone: the worker's own keep-alive, beside the
// package's heartbeat that also reports health.
Status touch_worker(sql::ConnectionPool& pool, const std::string& worker_id);
// Workers whose last heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> list_live_worker_ids(sql::ConnectionPool& pool, std::int64_t cutoff);
// Every registered worker, in no order.
Result<std::vector<WorkerRecord>> list_workers(sql::ConnectionPool& pool);
// "draining" when `draining`, else "active"; an id without a row is no
// error.
Status set_worker_status(sql::ConnectionPool& pool, const std::string& worker_id, bool draining);
// Removes the workers dead at `now`, their last heartbeat more than 30000 ms
// before it (one exactly 30000 ms old is live), and reports exactly those it
// removed.
Result<std::vector<std::string>> reap_dead_workers(sql::ConnectionPool& pool, std::int64_t now);

}  // namespace drovek::sql_ops
