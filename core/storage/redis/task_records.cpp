/*
 * Writes task log lines and lists log lines and metrics. A listing works in two steps: a
 * sorted-set index gives ids by score, then their keys are fetched and decoded through
 * redis::read_records. The indexes know time, task and job but not namespace or level, so those
 * are checked on the decoded records. The functions share no state, and each takes its own
 * connection.
 */
#include "core/storage/redis/task_records.hpp"

#include <algorithm>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/log_codec.hpp"
#include "core/storage/redis/metric_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

// Ids asked for per round by a log query with filters; it bounds one round, not the size of the
// page.
constexpr std::int64_t kBatch = 500;

// Builds one key per id in the order given, so the order of the index carries over to the fetch.
std::vector<std::string> keys_of(const RedisBackend& backend, std::string_view part,
                                 const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(redis_key(backend, {part, id}));
  return keys;
}

// Takes the reply as a flat list of ids, so the range command must not ask for scores as well.
Result<std::vector<std::string>> ids_of(redis::Connection& connection, const redis::Command& range) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command(range));
  return redis::texts(reply);
}

// No wanted namespace lets everything through; a wanted one has to be equal, so a record without a
// namespace does not match it.
bool in_namespace(const std::optional<std::string>& own, const std::optional<std::string>& wanted) {
  return !wanted || own == wanted;
}

}  // namespace

Result<std::vector<TaskMetricRecord>> redis_get_metrics(const RedisBackend& backend,
                                                        const std::optional<std::string>& task_name,
                                                        std::int64_t since,
                                                        const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string index = task_name ? redis_key(backend, {"metrics", "by_task", *task_name})
                                      : redis_key(backend, {"metrics", "all"});
  DROVEK_TRY_ASSIGN(const auto ids, ids_of(*connection, {"ZRANGEBYSCORE", index, std::to_string(since), "+inf"}));
  DROVEK_TRY_ASSIGN(auto entries, redis::read_records(*connection, keys_of(backend, "metric", ids), redis::decode_metric_entry));
  std::vector<TaskMetricRecord> metrics;
  for (redis::MetricEntry& entry : entries) {
    if (in_namespace(entry.namespace_, namespace_)) metrics.push_back(std::move(entry.metric));
  }
  // The index is read by rising score, and this turns it round. The sort is stable: records read
  // as a, b, c with times 5, 7, 7 come out as b, c, a.
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const TaskMetricRecord& a, const TaskMetricRecord& b) { return a.recorded_at > b.recorded_at; });
  return metrics;
}

Status redis_write_task_log(const RedisBackend& backend, const std::string& job_id, const std::string& task_name,
                            const std::string& level, const std::string& message,
                            const std::optional<std::string>& extra, const std::optional<std::string>& namespace_) {
  const redis::LogEntry entry{TaskLogRecord{uuid_v7(), job_id, task_name, level, message, extra, now_ms()},
                              namespace_};
  const std::string& id = entry.line.id;
  // The score is the same millisecond value that the record stores, so index order and logged_at
  // agree.
  const std::string at = std::to_string(entry.line.logged_at);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The record is set before its id enters either index, so a reader that finds the id can find
  // the record. One index serves the listing by job, the other the query across jobs.
  DROVEK_TRY(connection->pipeline({{"SET", redis_key(backend, {"log", id}), redis::encode_log_entry(entry)},
                                   {"ZADD", redis_key(backend, {"logs", "by_job", job_id}), at, id},
                                   {"ZADD", redis_key(backend, {"logs", "all"}), at, id}}));
  return {};
}

Result<std::vector<TaskLogRecord>> redis_get_task_logs(const RedisBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto ids, ids_of(*connection, {"ZRANGEBYSCORE", redis_key(backend, {"logs", "by_job", job_id}),
                                                         "-inf", "+inf"}));
  DROVEK_TRY_ASSIGN(auto entries, redis::read_records(*connection, keys_of(backend, "log", ids), redis::decode_log_entry));
  std::vector<TaskLogRecord> lines;
  for (redis::LogEntry& entry : entries) {
    if (in_namespace(entry.namespace_, namespace_)) lines.push_back(std::move(entry.line));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TaskLogRecord& a, const TaskLogRecord& b) { return a.logged_at < b.logged_at; });
  return lines;
}

Result<std::vector<TaskLogRecord>> redis_query_task_logs(const RedisBackend& backend, const TaskLogQuery& query) {
  std::vector<TaskLogRecord> lines;
  // Redis takes a negative LIMIT count as no limit, and the test for a full page below would never
  // match a limit of 0, so both end here before a connection is taken.
  if (query.limit <= 0) return lines;
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string all = redis_key(backend, {"logs", "all"});
  const std::string since = std::to_string(query.since);
  const bool filtered = query.task_name || query.level || query.namespace_;
  // Unfiltered, the newest `limit` ids are the page; filtered, batches are
  // read newest first until the page is full.
  const std::int64_t batch = filtered ? kBatch : query.limit;
  for (std::int64_t offset = 0;; offset += batch) {
    DROVEK_TRY_ASSIGN(const auto ids, ids_of(*connection, {"ZREVRANGEBYSCORE", all, "+inf", since, "LIMIT",
                                                           std::to_string(offset), std::to_string(batch)}));
    DROVEK_TRY_ASSIGN(auto entries, redis::read_records(*connection, keys_of(backend, "log", ids), redis::decode_log_entry));
    for (redis::LogEntry& entry : entries) {
      // Refers into `entry`, so the filters have to run before the move below.
      const TaskLogRecord& line = entry.line;
      if ((query.task_name && line.task_name != *query.task_name) || (query.level && line.level != *query.level) ||
          (query.namespace_ && entry.namespace_ != query.namespace_)) {
        continue;
      }
      lines.push_back(std::move(entry.line));
      if (static_cast<std::int64_t>(lines.size()) == query.limit) return lines;
    }
    // Counts ids, not accepted lines, since a round whose lines were all filtered out says nothing
    // about the end of the index. With 1200 ids in range, offsets 0, 500 and 1000 give 500, 500
    // and 200 ids, and the last round is short of the batch. Without filters one round covers the
    // limit.
    if (!filtered || static_cast<std::int64_t>(ids.size()) < batch) return lines;
  }
}

}  // namespace drovek
