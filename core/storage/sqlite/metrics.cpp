/*
 * Inserts a metric row, either on a connection the caller already holds or on the pool's writer,
 * checked out for that one insert.
 */
#include "core/storage/sqlite/metrics.hpp"

#include "core/storage/sql_common/task_metrics.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace sqlite {
Status insert_metric(Connection& connection, const MetricSample& sample, std::int64_t now) {
  // A fresh id is made on each call, so storing the same sample twice gives two rows.
  const sql::TaskMetricInsert row{uuid_v7(),           sample.task_name, sample.job_id, sample.wall_time_ns,
                                  sample.memory_bytes, sample.succeeded, now,          sample.namespace_};
  DROVEK_TRY(connection.execute(sql::insert_task_metrics(kDialect, row)));
  return {};
}
}  // namespace sqlite

Status sqlite_record_metric(const SqliteBackend& backend, const MetricSample& sample) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  return sqlite::insert_metric(*connection, sample, now_ms());
}

}  // namespace drovek
