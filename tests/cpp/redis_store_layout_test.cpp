// A Redis store emptied under live workers of this version opens again as
// it stands, while one a worker of an earlier version still works does not;
// a worker's heartbeat records its layout and puts back the store's marks
// that its writes make true, never the one that its namespaces are
// counted, which only the walk that builds the count sets sets again, from
// a worker's maintenance as from an open; the count sets are not built
// under a worker of the version before them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/layout_marks.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/storage/redis/store_layout.hpp"
#include "core/storage/redis/workers.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_archive_fixture.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

std::int64_t marks_set(const RedisBackend& backend) {
  redis::Command exists{"EXISTS"};
  for (std::string& mark : redis::layout_marks(backend)) exists.push_back(std::move(mark));
  return redis_raw(backend, exists).integer;
}

void drop_marks(const RedisBackend& backend) {
  for (const std::string& mark : redis::layout_marks(backend)) redis_raw(backend, {"DEL", mark});
}

std::vector<std::string> keys_of(const RedisBackend& backend) {
  auto keys = testing::redis_scan(backend, redis_key_pattern(backend, {}));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A live worker: registered by this version, or as a version before
// workers recorded their layout left its hash.
void live_worker(const RedisBackend& backend, const std::string& id, bool of_this_version) {
  if (of_this_version) {
    WorkerRegistration registration;
    registration.worker_id = id;
    registration.queues = "default";
    auto registered = redis_register_worker(backend, registration);
    ASSERT_TRUE(registered.ok()) << registered.error().to_string();
    return;
  }
  redis_raw(backend, {"HSET", redis_key(backend, {"worker", id}), "last_heartbeat", std::to_string(now_ms()),
                      "status", "active"});
  redis_raw(backend, {"SADD", redis_key(backend, {"workers", "all"}), id});
}

// The store as an emptied one stands once this version wrote to it again:
// no marks, and the pending set of queue "a:b" under its escaped name,
// which a move of the earlier layout would take for queue "a%3Ab"'s.
TEST(RedisStoreLayout, AnEmptiedStoreOpensAsItStandsUnlessAnEarlierWorkerWorksIt) {
  const struct {
    const char* what;
    bool this_version, earlier;
    bool opens;
  } cases[] = {
      {"a worker of this version", true, false, true},
      {"a worker of an earlier version", false, true, false},
      {"workers of both", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DROVEK_OPEN_REDIS(backend);
    ASSERT_TRUE(redis_update_layout(backend).ok());
    drop_marks(backend);
    const std::string pending = redis::queue_pending_key(backend, "a:b", std::nullopt);
    redis_raw(backend, {"ZADD", pending, "1", "j1"});
    if (c.this_version) live_worker(backend, "now:1", true);
    if (c.earlier) live_worker(backend, "then:1", false);
    const auto before = keys_of(backend);

    const Status opened = redis_update_layout(backend);
    EXPECT_EQ(opened.ok(), c.opens) << (opened.ok() ? "" : opened.error().to_string());
    if (!opened.ok()) {
      EXPECT_NE(opened.error().to_string().find("\"then:1\""), std::string::npos) << opened.error().to_string();
      EXPECT_EQ(opened.error().to_string().find("now:1"), std::string::npos) << opened.error().to_string();
      EXPECT_EQ(marks_set(backend), 0);
      EXPECT_EQ(keys_of(backend), before);
      continue;
    }
    EXPECT_EQ(marks_set(backend), 3);
    auto after = keys_of(backend);
    for (const std::string& mark : redis::layout_marks(backend)) std::erase(after, mark);
    EXPECT_EQ(after, before) << "nothing moves";
    EXPECT_EQ(redis_raw(backend, {"ZSCORE", pending, "j1"}).text, "1");
  }
}

// The store's count sets and marks lost under a running worker, with a
// job of a namespace stored before: the heartbeat marks the store's names
// escaped and its pending jobs split, not its namespaces counted, and the
// job is counted once the worker's maintenance has walked the store.
TEST(RedisStoreLayout, AHeartbeatPutsBackOnlyTheMarksItsWritesMakeTrue) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_update_layout(backend).ok());
  Job job = testing::finished_job("j1", JobStatus::Pending, 5'000, std::string("tenant"));
  testing::put_active(backend, job);
  const std::string counted = redis::namespace_count_key(backend, "tenant", job.queue, JobStatus::Pending);
  drop_marks(backend);
  redis_raw(backend, {"DEL", counted, redis::namespace_queues_key(backend, "tenant")});
  // Under a FLUSHDB the worker's hash goes too.
  redis_raw(backend, {"DEL", redis_key(backend, {"worker", "w"})});
  ASSERT_TRUE(redis_worker_heartbeat(backend, "w", std::nullopt).ok());
  EXPECT_EQ(marks_set(backend), 2);
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_namespaces_counted_key(backend)}).integer, 0);
  EXPECT_EQ(redis_raw(backend, {"HGET", redis_key(backend, {"worker", "w"}), "layout"}).text, redis::kStoreLayout);
  // A mark already there is left as it is.
  redis_raw(backend, {"SET", redis_names_escaped_key(backend), "kept"});
  ASSERT_TRUE(redis_touch_worker(backend, "w").ok());
  EXPECT_EQ(redis_raw(backend, {"GET", redis_names_escaped_key(backend)}).text, "kept");
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_namespaces_counted_key(backend)}).integer, 0);

  const Status restored = storage_restore_counts(StorageBackend{backend});
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(redis_raw(backend, {"SISMEMBER", counted, "j1"}).integer, 1);
  EXPECT_EQ(marks_set(backend), 3);
}

// A worker of the version before the count sets moves jobs without them:
// the walk waits for it to stop, and then builds them.
TEST(RedisStoreLayout, TheCountSetsAreNotBuiltUnderAWorkerOfTheVersionBeforeThem) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_update_layout(backend).ok());
  Job job = testing::finished_job("j1", JobStatus::Pending, 5'000, std::string("tenant"));
  testing::put_active(backend, job);
  const std::string counted = redis::namespace_count_key(backend, "tenant", job.queue, JobStatus::Pending);
  redis_raw(backend, {"DEL", redis_namespaces_counted_key(backend), counted,
                      redis::namespace_queues_key(backend, "tenant")});
  live_worker(backend, "then:1", false);

  const Status refused = redis_count_namespaces(backend);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("\"then:1\""), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(redis_raw(backend, {"EXISTS", counted, redis_namespaces_counted_key(backend)}).integer, 0);

  redis_raw(backend, {"HSET", redis_key(backend, {"worker", "then:1"}), "last_heartbeat",
                      std::to_string(now_ms() - 60'000)});
  const Status counted_now = redis_count_namespaces(backend);
  ASSERT_TRUE(counted_now.ok()) << counted_now.error().to_string();
  EXPECT_EQ(redis_raw(backend, {"SISMEMBER", counted, "j1"}).integer, 1);
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_namespaces_counted_key(backend)}).integer, 1);
}

}  // namespace
}  // namespace drovek
