/*
 * Writes jobs and subscriptions under plainly joined keys, one command at a time, and offers
 * readers for what a store holds afterwards. The OldStore methods go through run(), which adds the
 * prefix, so their commands name keys by levels alone. The free functions take levels in the same
 * form, apart from claim_ids, which goes through the real claim operation, and layout_warnings,
 * which filters captured log records.
 */
#include "support/redis_earlier_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

// Prefixes the second word only, so the command must have its one key there. Members and values
// that hold names are passed on as they are.
void OldStore::run(redis::Command command) const {
  command[1] = key(command[1]);
  redis_raw(backend_, command);
}

Job OldStore::pending(const std::string& queue, const std::string& task, std::int64_t scheduled_at,
                      std::optional<std::string> namespace_, std::optional<std::string> unique,
                      const std::optional<std::pair<std::string, std::string>>& delivery) const {
  NewJob request;
  request.queue = queue;
  request.task_name = task;
  request.payload = {7, 8, 9};
  request.scheduled_at = scheduled_at;
  request.namespace_ = std::move(namespace_);
  request.unique_key = std::move(unique);
  // The notes carry topic and subscription as JSON put together by hand without escaping, so
  // neither name may hold a quote or a backslash.
  if (delivery) {
    request.notes = "{\"topic\":\"" + delivery->first + "\",\"subscription\":\"" + delivery->second + "\"}";
  }
  Job job = job_new(std::move(request));
  run({"SET", "job:" + job.id, job_to_json(job)});
  run({"SADD", "jobs:status:0", job.id});
  // The key names the queue but not the namespace, so jobs of different namespaces share this set.
  // The score is that of priority 0.
  run({"ZADD", "queue:" + queue + ":pending", std::to_string(redis::pending_score(0, scheduled_at)), job.id});
  run({"SADD", "jobs:by_queue:" + queue, job.id});
  run({"SADD", "jobs:by_task:" + task, job.id});
  run({"ZADD", "jobs:all", std::to_string(-job.created_at), job.id});
  // Maps the unique key to the id of the job that holds it.
  if (job.unique_key) run({"SET", "jobs:unique:" + *job.unique_key, job.id});
  if (delivery) {
    run({"ZADD", "sub:pending:" + delivery->first + ":" + delivery->second, std::to_string(job.created_at), job.id});
  }
  // Handed back because the caller needs the id, which is not among the arguments.
  return job;
}

void OldStore::subscription(const std::string& topic, const std::string& name, const std::optional<std::string>& owner,
                            bool record) const {
  SubscriptionRecord s;
  s.topic = topic;
  s.subscription_name = name;
  s.task_name = "audit.write";
  s.queue = "default";
  s.owner_worker_id = owner;
  // A subscription is durable exactly when it has no owner; one with an owner is also listed under
  // that owner below.
  s.durable = !owner;
  s.created_at = now_ms();
  // Without the record, the index entries that follow name a subscription that has none.
  if (record) run({"SET", "sub:" + topic + ":" + name, redis::encode_sub_entry(s)});
  // The sets spanning several topics store "topic|name", while the set of a single topic needs
  // only the name.
  run({"SADD", "subs:all", topic + "|" + name});
  run({"SADD", "subs:by_topic:" + topic, name});
  if (owner) run({"SADD", "subs:by_owner:" + *owner, topic + "|" + name});
}

std::vector<std::string> layout_warnings(const LogCapture& capture) {
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    // Both level and target must match, so warnings from other parts of the program are not
    // counted.
    if (record.level == log::Level::Warn && record.target == "drovek::storage::redis_backend::layout") {
      warnings.push_back(record.message);
    }
  }
  return warnings;
}

bool key_exists(const RedisBackend& backend, const std::string& levels) {
  return redis_raw(backend, {"EXISTS", backend.prefix + levels}).integer == 1;
}

// DUMP gives Redis's serialised form of the value, so two dumps can be compared as opaque bytes to
// see whether a key changed.
std::string key_dump(const RedisBackend& backend, const std::string& levels) {
  return redis_raw(backend, {"DUMP", backend.prefix + levels}).text;
}

std::vector<std::string> set_members(const RedisBackend& backend, const std::string& levels) {
  auto texts = redis::texts(redis_raw(backend, {"SMEMBERS", backend.prefix + levels}));
  EXPECT_TRUE(texts.ok());
  std::vector<std::string> sorted = texts.ok() ? *texts : std::vector<std::string>{};
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// This changes the store: the jobs it returns are claimed, so it is not a plain look at the queue.
std::vector<std::string> claim_ids(const RedisBackend& backend, const std::string& queue,
                                   const std::optional<std::string>& namespace_) {
  auto batch = redis_claim_batch(backend, {queue}, now_ms(), namespace_, 100, {}, std::nullopt);
  EXPECT_TRUE(batch.ok()) << batch.error().to_string();
  std::vector<std::string> ids;
  if (batch.ok()) {
    for (const Job& job : *batch) ids.push_back(job.id);
  }
  // Sorted by id, so the result says which jobs were claimed but not in what order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace drovek::testing
