#include "core/storage/sqlite/metrics.hpp"

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

SqlStatement insert_task_metric(const std::string& id, const MetricSample& s, std::int64_t now) {
  if (s.namespace_) {
    return {"INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, "
            "`succeeded`, `recorded_at`, `namespace`) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, s.task_name, s.job_id, s.wall_time_ns, s.memory_bytes, s.succeeded, now, *s.namespace_}};
  }
  return {"INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, "
          "`succeeded`, `recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, s.task_name, s.job_id, s.wall_time_ns, s.memory_bytes, s.succeeded, now}};
}

}  // namespace

namespace sqlite {
Status insert_metric(Connection& connection, const MetricSample& sample, std::int64_t now) {
  DROVEK_TRY(connection.execute(insert_task_metric(uuid_v7(), sample, now)));
  return {};
}
}  // namespace sqlite

Status sqlite_record_metric(const SqliteBackend& backend, const MetricSample& sample) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return sqlite::insert_metric(*connection, sample, now_ms());
}

}  // namespace drovek
