/*
 * Replays a stored job and keeps the history of such replays. replay_job only supplies the steps,
 * as callbacks for replay_job_through; each works from the pool and not from a shared connection,
 * so the lookup, the new job and the history record share no transaction.
 */
#include "core/storage/sql_ops/replay.hpp"

#include "core/storage/reruns.hpp"
#include "core/storage/sql_common/replay_history.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/storage/sql_ops/jobs_store.hpp"

namespace drovek::sql_ops {

Result<std::optional<std::string>> replay_job(sql::ConnectionPool& pool, const std::string& job_id,
                                              const std::optional<std::string>& namespace_) {
  // The callbacks capture the arguments by reference, so they are valid only until this call
  // returns.
  return replay_job_through(job_id, {[&] { return get_job(pool, job_id, namespace_); },
                                     [&](NewJob request) { return store_job(pool, std::move(request)); },
                                     [&](const ReplayRecord& record) { return record_replay(pool, record); }});
}

Status record_replay(sql::ConnectionPool& pool, const ReplayRecord& record) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // The changed-row count is dropped; only a failure reaches the caller.
  DROVEK_TRY(connection->execute(sql::insert_replay_history(connection->dialect(), record)));
  return {};
}

Result<std::vector<ReplayRecord>> get_replay_history(sql::ConnectionPool& pool, const std::string& job_id) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<ReplayRecord>(
      sql::select_replay_history_by_original_job(connection->dialect(), job_id), sql::replay_from_row);
}

}  // namespace drovek::sql_ops
