/*
 * Deletes metrics, task logs and job errors older than a cut-off and counts them. Metrics and logs
 * share one paged loop: a time index names the old ids, the records are read to learn their
 * owners, then records and index entries go in one pipeline. Job errors are found by a key scan
 * instead, and a script filters each list inside the server. Nothing is rolled back on failure:
 * what earlier pages or lists lost stays deleted, and the caller gets the error in place of the
 * count.
 */
#include "core/storage/redis/record_purges.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/log_codec.hpp"
#include "core/storage/redis/metric_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek {

namespace {

constexpr std::size_t kBatch = 500;

// One store of records under `record`:{id}, indexed in `family`:all by
// time and in `family`:`by`:{owner}, the owner read from the record (absent
// when it does not read).
struct RecordStore {
  std::string_view record, family, by;
  std::optional<std::string> (*owner)(std::string_view record);
};

// A record that does not decode gives no owner rather than an error, so one unreadable entry does
// not stop the purge.
std::optional<std::string> metric_task(std::string_view record) {
  auto entry = redis::decode_metric_entry(record);
  return entry.ok() ? std::optional<std::string>(std::move(entry->metric.task_name)) : std::nullopt;
}

std::optional<std::string> log_job(std::string_view record) {
  auto entry = redis::decode_log_entry(record);
  return entry.ok() ? std::optional<std::string>(std::move(entry->line.job_id)) : std::nullopt;
}

Result<std::uint64_t> purge_records(const RedisBackend& backend, const RecordStore& store, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string all = redis_key(backend, {store.family, "all"});
  std::uint64_t purged = 0;
  for (;;) {
    // The offset stays 0 because each round takes its ids out of this index, which brings the next
    // ones to the front. The range includes the cut-off itself.
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZRANGEBYSCORE", all, "-inf", std::to_string(cutoff),
                                                             "LIMIT", "0", std::to_string(kBatch)}));
    DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
    if (ids.empty()) return purged;
    std::vector<std::string> keys;
    for (const std::string& id : ids) keys.push_back(redis_key(backend, {store.record, id}));
    DROVEK_TRY_ASSIGN(const auto texts, redis::get_texts(*connection, keys));
    std::vector<redis::Command> deletes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The owner is known only from the record, so it has to be read before the delete. For a
      // missing or unreadable record the owner's index is left alone.
      if (const auto owner = texts[i] ? store.owner(*texts[i]) : std::nullopt) {
        deletes.push_back({"ZREM", redis_key(backend, {store.family, store.by, *owner}), ids[i]});
      }
      deletes.push_back({"DEL", redis_key(backend, {store.record, ids[i]})});
      // Last of the three, so that a purge cut short before it still finds the id here on the next
      // run.
      deletes.push_back({"ZREM", all, ids[i]});
    }
    DROVEK_TRY(connection->pipeline(deletes));
    purged += ids.size();
    // A short page was the last: 1200 old ids take rounds of 500, 500 and 200, while exactly 1000
    // need a third, empty read.
    if (ids.size() < kBatch) return purged;
  }
}

// KEYS: one job's error list; ARGV: the cut-off. Keeps, byte for byte, the
// records that read and failed at or after the cut-off (a record is an
// object or the array of its five values); answers how many readable ones
// it removed.
const redis::Script kFilterErrorsScript(R"lua(
local cutoff = tonumber(ARGV[1])
local items = redis.call('LRANGE', KEYS[1], 0, -1)
local kept, removed = {}, 0
for _, item in ipairs(items) do
  local ok, rec = pcall(cjson.decode, item)
  local at = ok and type(rec) == 'table' and (rec.failed_at or rec[5])
  if type(at) == 'number' then
    if at < cutoff then removed = removed + 1 else kept[#kept + 1] = item end
  end
end
if #kept < #items then
  redis.call('DEL', KEYS[1])
  for i = 1, #kept, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(kept, i, math.min(i + 999, #kept)))
  end
end
return removed
)lua");

}  // namespace

Result<std::uint64_t> redis_purge_task_metrics(const RedisBackend& backend, std::int64_t cutoff) {
  return purge_records(backend, {"metric", "metrics", "by_task", metric_task}, cutoff);
}

Result<std::uint64_t> redis_purge_task_logs(const RedisBackend& backend, std::int64_t cutoff) {
  return purge_records(backend, {"log", "logs", "by_job", log_job}, cutoff);
}

Result<std::uint64_t> redis_purge_job_errors(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::vector<std::string> lists;
  // The keys are gathered before a list is touched, since the script deletes and recreates the
  // lists it shortens.
  DROVEK_TRY(redis::scan_keys(*connection, redis_key_pattern(backend, {"job_errors"}), "list", 100,
                              [&](const std::vector<std::string>& keys) -> Status {
                                lists.insert(lists.end(), keys.begin(), keys.end());
                                return {};
                              }));
  std::uint64_t purged = 0;
  for (const std::string& list : lists) {
    DROVEK_TRY_ASSIGN(const auto reply,
                      redis::run_script(*connection, kFilterErrorsScript, {list}, {std::to_string(cutoff)}));
    DROVEK_TRY_ASSIGN(const std::int64_t removed, redis::integer(reply));
    purged += static_cast<std::uint64_t>(removed);
  }
  return purged;
}

}  // namespace drovek
