#pragma once
// Small pieces the shared SQL operations use alike.
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

// "job not found: {id}"
inline CoreError job_not_found(const std::string& id) { return {ErrorKind::JobNotFound, id}; }

// A new job, due now, that runs `source`'s work again (a job replayed, a
// dead letter retried): its queue, task, payload, priority, limits, notes
// and namespace. What it says of where it came from is the caller's.
template <class Source>
NewJob rerun_of(const Source& source) {
  NewJob request;
  request.queue = source.queue;
  request.task_name = source.task_name;
  request.payload = source.payload;
  request.priority = source.priority;
  request.max_retries = source.max_retries;
  request.timeout_ms = source.timeout_ms;
  request.result_ttl_ms = source.result_ttl_ms;
  request.notes = source.notes;
  request.namespace_ = source.namespace_;
  request.scheduled_at = now_ms();
  return request;
}

// Runs one statement, rendered for the lent connection's dialect, outside
// any transaction; the number of rows it changed.
inline Result<std::int64_t> execute_once(sql::ConnectionPool& pool,
                                         const std::function<SqlStatement(SqlDialect)>& render) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->execute(render(connection->dialect()));
}

}  // namespace drovek::sql_ops
