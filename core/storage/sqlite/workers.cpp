#include "core/storage/sqlite/workers.hpp"

#include <fmt/format.h>

#include "core/storage/sqlite/binds.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// Absent optional values leave their column out, so it takes its default.
SqlStatement replace_worker(const WorkerRegistration& r, std::int64_t now) {
  std::string columns = "`worker_id`, `last_heartbeat`, `queues`, `status`";
  std::vector<SqlValue> binds{r.worker_id, now, r.queues, std::string("active")};
  const auto add = [&](std::string_view column, SqlValue value) {
    columns += fmt::format(", `{}`", column);
    binds.push_back(std::move(value));
  };
  if (r.tags) add("tags", *r.tags);
  if (r.resources) add("resources", *r.resources);
  if (r.resource_health) add("resource_health", *r.resource_health);
  add("threads", r.threads);
  add("started_at", now);
  if (r.hostname) add("hostname", *r.hostname);
  if (r.pid) add("pid", *r.pid);
  if (r.pool_type) add("pool_type", *r.pool_type);
  if (r.sdk) add("sdk", *r.sdk);
  if (r.sdk_version) add("sdk_version", *r.sdk_version);
  std::string placeholders = "?";
  for (std::size_t i = 1; i < binds.size(); ++i) placeholders += ", ?";
  return {fmt::format("REPLACE INTO `workers` ({}) VALUES ({})", columns, placeholders), std::move(binds)};
}

SqlStatement delete_worker(const std::string& worker_id) {
  return {"DELETE FROM `workers` WHERE (`workers`.`worker_id` = ?)", {worker_id}};
}

SqlStatement update_worker_heartbeat(const std::string& worker_id, std::int64_t now,
                                     const std::optional<std::string>& health) {
  return {"UPDATE `workers` SET `last_heartbeat` = ?, `resource_health` = ? WHERE (`workers`.`worker_id` = ?)",
          {now, sqlite::bind_or_null(health), worker_id}};
}

SqlStatement select_live_worker_ids(std::int64_t cutoff) {
  return {"SELECT `workers`.`worker_id` FROM `workers` WHERE (`workers`.`last_heartbeat` >= ?)", {cutoff}};
}

}  // namespace

Status sqlite_register_worker(const SqliteBackend& backend, const WorkerRegistration& registration) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(replace_worker(registration, now_ms())));
  return {};
}

Status sqlite_deregister_worker(const SqliteBackend& backend, const std::string& worker_id) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(delete_worker(worker_id)));
  return {};
}

Status sqlite_worker_heartbeat(const SqliteBackend& backend, const std::string& worker_id,
                               const std::optional<std::string>& resource_health) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(update_worker_heartbeat(worker_id, now_ms(), resource_health)));
  return {};
}

Result<std::vector<std::string>> sqlite_list_live_worker_ids(const SqliteBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<std::string>(select_live_worker_ids(cutoff),
                                            [](const sqlite::Row& row) { return row.text(0); });
}

}  // namespace drovek
