#include "core/storage/redis/namespace_counts.hpp"

#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

constexpr std::size_t kCounts = 6;

// ARGV: prefix, namespace, what to count ("store", "by_queue", "queue" or
// "task"), the queue or the task. "store" and "queue": six counts in the
// order of QueueStats, of the namespace or of its queue; "by_queue": the
// name and six counts of each queue that holds a job of the namespace;
// "task": how many of the namespace's Running jobs are the task's. A
// listed queue none of whose sets holds a job is not answered, as a queue
// without jobs is not listed without a namespace. The keys are built as
// redis_key builds them, without the job prelude: a worker with a
// concurrency cap runs this at every claim pass.
//
// While the store is not marked counted (its sets lost under its workers
// and walked again, namespace_index.hpp), the running counts of a queue
// and of a task, which the caps read, come from the records of the queue's
// or the task's Running jobs: a job running since before the loss is in no
// set until the walk reaches it, and a cap that missed it would start a
// second beside it.
const Script kCountsScript(names_lua() + R"lua(
local P, ns, mode = ARGV[1], ARGV[2], ARGV[3]
local counted = P .. 'ns_jobs:' .. N(ns) .. ':'
local walked = redis.call('EXISTS', P .. 'layout:ns_counted') == 1
-- How many of the Running jobs of the index `by` are the namespace's, read
-- from their records.
local function running_read(by)
  local running = 0
  for _, id in ipairs(redis.call('SINTER', by, P .. 'jobs:status:1')) do
    local json = redis.pcall('GET', P .. 'job:' .. N(id))
    if type(json) == 'string' then
      local read, rec = pcall(cjson.decode, json)
      if read and type(rec) == 'table' and rec.namespace == ns then running = running + 1 end
    end
  end
  return running
end
if mode == 'task' then
  local by_task = P .. 'jobs:by_task:' .. N(ARGV[4])
  if not walked then return running_read(by_task) end
  local running = 0
  for _, queue in ipairs(redis.call('SMEMBERS', P .. 'ns_queues:' .. N(ns))) do
    running = running + redis.call('SINTERCARD', 2, by_task, counted .. N(queue) .. ':1')
  end
  return running
end
local function queue_counts(queue)
  local counts = {}
  for n = 0, 5 do counts[n + 1] = redis.call('SCARD', counted .. N(queue) .. ':' .. n) end
  return counts
end
if mode == 'queue' then
  local counts = queue_counts(ARGV[4])
  if not walked then counts[2] = running_read(P .. 'jobs:by_queue:' .. N(ARGV[4])) end
  return counts
end
local totals, out = {0, 0, 0, 0, 0, 0}, {}
for _, queue in ipairs(redis.call('SMEMBERS', P .. 'ns_queues:' .. N(ns))) do
  local counts, held = queue_counts(queue), 0
  for i = 1, 6 do
    totals[i] = totals[i] + counts[i]
    held = held + counts[i]
  end
  if held > 0 then
    out[#out + 1] = queue
    for i = 1, 6 do out[#out + 1] = counts[i] end
  end
end
if mode == 'store' then return totals end
return out
)lua");

// Six integers from `at` in the order of QueueStats.
Result<QueueStats> stats_at(const std::vector<Reply>& replies, std::size_t at) {
  if (replies.size() < at + kCounts) return CoreError::redis("unexpected reply type: expected six counts");
  QueueStats stats;
  std::int64_t* const slots[kCounts] = {&stats.pending, &stats.running, &stats.completed,
                                        &stats.failed,  &stats.dead,    &stats.cancelled};
  for (std::size_t i = 0; i < kCounts; ++i) {
    DROVEK_TRY_ASSIGN(*slots[i], integer(replies[at + i]));
  }
  return stats;
}

// `name`: the queue or the task the mode counts.
Result<Reply> run_counts(Connection& connection, const RedisBackend& backend, const std::string& namespace_,
                         const char* mode, const std::string& name = {}) {
  return run_script(connection, kCountsScript, {}, {backend.prefix, namespace_, mode, name});
}

Result<std::vector<Reply>> elements(Reply reply) {
  if (reply.kind != Reply::Kind::Array) return CoreError::redis("unexpected reply type: expected counts");
  return std::move(reply.elements);
}

}  // namespace

Result<QueueStats> namespace_counts(Connection& connection, const RedisBackend& backend, const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(auto reply, run_counts(connection, backend, namespace_, "store"));
  DROVEK_TRY_ASSIGN(const auto replies, elements(std::move(reply)));
  return stats_at(replies, 0);
}

Result<QueueStats> namespace_queue_counts(Connection& connection, const RedisBackend& backend,
                                         const std::string& queue, const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(auto reply, run_counts(connection, backend, namespace_, "queue", queue));
  DROVEK_TRY_ASSIGN(const auto replies, elements(std::move(reply)));
  return stats_at(replies, 0);
}

Result<std::unordered_map<std::string, QueueStats>> namespace_counts_by_queue(Connection& connection,
                                                                              const RedisBackend& backend,
                                                                              const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(auto reply, run_counts(connection, backend, namespace_, "by_queue"));
  DROVEK_TRY_ASSIGN(const auto replies, elements(std::move(reply)));
  std::unordered_map<std::string, QueueStats> by_queue;
  for (std::size_t at = 0; at < replies.size(); at += 1 + kCounts) {
    DROVEK_TRY_ASSIGN(const auto name, optional_text(replies[at]));
    if (!name) return CoreError::redis("unexpected reply type: expected a queue's name");
    DROVEK_TRY_ASSIGN(by_queue[*name], stats_at(replies, at + 1));
  }
  return by_queue;
}

Result<std::int64_t> namespace_running_of_task(Connection& connection, const RedisBackend& backend,
                                               const std::string& task_name, const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(const auto reply, run_counts(connection, backend, namespace_, "task", task_name));
  return integer(reply);
}

}  // namespace drovek::redis
