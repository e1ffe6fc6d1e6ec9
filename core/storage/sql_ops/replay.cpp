#include "core/storage/sql_ops/replay.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/storage/sql_common/replay_history.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/storage/sql_ops/jobs_store.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek::sql_ops {

namespace {

NewJob replay_request(const Job& original, const std::string& job_id) {
  NewJob request = rerun_of(original);
  // An id is caller text: the JSON writer escapes it, so no id can break
  // out of the document.
  request.metadata = nlohmann::json{{"replayed_from", job_id}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

}  // namespace

Result<std::optional<std::string>> replay_job(sql::ConnectionPool& pool, const std::string& job_id,
                                              const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(const std::optional<Job> original, get_job(pool, job_id, namespace_));
  if (!original) return std::optional<std::string>{};
  DROVEK_TRY_ASSIGN(const Job replay, store_job(pool, replay_request(*original, job_id)));
  ReplayRecord record;
  record.id = uuid_v7();
  record.original_job_id = job_id;
  record.replay_job_id = replay.id;
  record.replayed_at = now_ms();
  record.original_result = original->result;
  record.original_error = original->error;
  if (Status recorded = record_replay(pool, record); !recorded) {
    log::warn("drovek_core::storage::sql_common::replay",
              "replay {} of job {} is queued but its history record failed: {}", replay.id, job_id,
              recorded.error().to_string());
  }
  return std::optional<std::string>{replay.id};
}

Status record_replay(sql::ConnectionPool& pool, const ReplayRecord& record) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY(connection->execute(sql::insert_replay_history(connection->dialect(), record)));
  return {};
}

Result<std::vector<ReplayRecord>> get_replay_history(sql::ConnectionPool& pool, const std::string& job_id) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<ReplayRecord>(
      sql::select_replay_history_by_original_job(connection->dialect(), job_id), sql::replay_from_row);
}

}  // namespace drovek::sql_ops
