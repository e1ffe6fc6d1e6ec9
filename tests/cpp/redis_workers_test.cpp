// The worker registry on Redis, against the real server: what registration
// stores and listing reads back, an id held by a live process, the take-over
// of a gone one, heartbeats, and the line between live and dead.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/redis/workers.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;
using Ids = std::vector<std::string>;

// The least a registration holds here: an id, a queue and perhaps an instance. What is left unset
// shows up as absent when the worker is listed.
WorkerRegistration minimal(const std::string& id, std::optional<std::string> instance = std::nullopt) {
  WorkerRegistration registration;
  registration.worker_id = id;
  registration.queues = "default";
  registration.instance = std::move(instance);
  return registration;
}

// Lists the workers sorted by id, so that tests can pick one by position. A failed listing is
// recorded and gives an empty list, since ASSERT cannot be used in a function that returns a
// value.
std::vector<WorkerRecord> workers(const RedisBackend& backend) {
  auto listed = redis_list_workers(backend);
  EXPECT_TRUE(listed.ok()) << listed.error().to_string();
  if (!listed.ok()) return {};
  std::sort(listed->begin(), listed->end(),
            [](const WorkerRecord& a, const WorkerRecord& b) { return a.worker_id < b.worker_id; });
  return *listed;
}

Ids ids_of(const std::vector<WorkerRecord>& records) {
  Ids ids;
  for (const auto& record : records) ids.push_back(record.worker_id);
  return ids;
}

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Takes the value as text so that a test can store one that is no number. HSET creates a missing
// hash but does not enter the id in the registry, which the test of live and dead relies on.
void set_heartbeat(const RedisBackend& backend, const std::string& id, const std::string& value) {
  redis_raw(backend, {"HSET", redis_key(backend, {"worker", id}), "last_heartbeat", value});
}

// No value means that the registration went through; a record is that of the live worker holding
// the id. An error is reported as a test failure and also comes back as no value.
std::optional<WorkerRecord> registered(const RedisBackend& backend, const WorkerRegistration& registration) {
  auto holder = redis_register_worker(backend, registration);
  EXPECT_TRUE(holder.ok()) << holder.error().to_string();
  return holder.ok() ? *holder : std::nullopt;
}

TEST(RedisWorkers, ListingReadsBackWhatRegistrationStored) {
  DROVEK_OPEN_REDIS(backend);
  WorkerRegistration full;
  full.worker_id = "full";
  full.queues = "emails,reports";
  full.tags = "gpu";
  full.resources = "{\"gpu\": 1}";
  full.resource_health = "ok";
  full.threads = 8;
  full.hostname = "host-1";
  full.pid = 4242;
  full.pool_type = "prefork";
  full.sdk = "python";
  full.sdk_version = "1.0.0";
  full.instance = "i-1";
  // Taken before registering, as a lower bound for the time the registration stamps itself.
  const std::int64_t before = now_ms();
  EXPECT_FALSE(registered(backend, full).has_value());
  EXPECT_FALSE(registered(backend, minimal("bare")).has_value());

  const auto listed = workers(backend);
  ASSERT_EQ(ids_of(listed), (Ids{"bare", "full"}));
  const WorkerRecord& bare = listed[0];
  EXPECT_GE(bare.last_heartbeat, before);
  // A new worker's start and first heartbeat are the same instant, so the heartbeat read back is
  // expected in both places. Its status starts as "active", and fields never given are absent,
  // except for threads, which is 0.
  EXPECT_EQ(bare, (WorkerRecord{"bare", bare.last_heartbeat, "default", "active", std::nullopt, std::nullopt,
                                std::nullopt, 0, bare.last_heartbeat, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt}));
  const WorkerRecord& stored = listed[1];
  EXPECT_EQ(stored, (WorkerRecord{"full", stored.last_heartbeat, "emails,reports", "active", "gpu", "{\"gpu\": 1}", "ok",
                                  8, stored.last_heartbeat, "host-1", 4242, "prefork", "python", "1.0.0", "i-1"}));

  // Fields that do not read take their defaults.
  redis_raw(backend, {"HSET", redis_key(backend, {"worker", "bare"}), "threads", "many", "pid", "99999999999",
                      "last_heartbeat", "recent"});
  redis_raw(backend, {"HDEL", redis_key(backend, {"worker", "bare"}), "queues", "status", "started_at"});
  // "many" gives 0 threads, the oversized pid is dropped, and the heartbeat "recent" becomes 0. Of
  // the deleted fields, queues and status read as "default" and "active", and the start time is
  // absent.
  EXPECT_EQ(workers(backend)[0], (WorkerRecord{"bare", 0, "default", "active", std::nullopt, std::nullopt,
                                               std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(RedisWorkers, ALiveIdIsNeverTakenOver) {
  DROVEK_OPEN_REDIS(backend);
  WorkerRegistration first = minimal("w", "first");
  // Tags that only the first worker has: they show whose record comes back now, and later that
  // nothing of it is left.
  first.tags = "first's";
  ASSERT_FALSE(registered(backend, first).has_value());

  // The refused registration gets the holder's record back and changes nothing in the store.
  const auto holder = registered(backend, minimal("w", "second"));
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->instance, "first");
  EXPECT_EQ(holder->tags, "first's");
  EXPECT_EQ(workers(backend)[0].instance, "first");

  // A heartbeat within the last 30000 ms keeps the id held; past them the
  // id is free, and the registration replaces the record whole.
  const std::int64_t now = now_ms();
  // This heartbeat is 29000 ms old. The registration reads the clock itself, so the spare second
  // keeps a slow run from crossing the line.
  set_heartbeat(backend, "w", std::to_string(now + 1000 - kWorkerLivenessMs));
  EXPECT_TRUE(registered(backend, minimal("w", "second")).has_value());
  set_heartbeat(backend, "w", std::to_string(now - kWorkerLivenessMs - 1));
  EXPECT_FALSE(registered(backend, minimal("w", "second")).has_value());
  const auto listed = workers(backend);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].instance, "second");
  // The second worker gave no tags, so finding the first one's here would mean that the new fields
  // were written over the old hash without clearing it.
  EXPECT_EQ(listed[0].tags, std::nullopt);
}

TEST(RedisWorkers, TakingOverNeedsTheRecordAsSeen) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_FALSE(registered(backend, minimal("w", "gone")).has_value());
  // A registration that is refused is how a caller gets the record that a take-over must present.
  const auto seen = registered(backend, minimal("w", "new"));
  ASSERT_TRUE(seen.has_value());

  WorkerRecord beaten = *seen;
  beaten.last_heartbeat -= 1;  // the holder beat after it was seen
  WorkerRecord other = *seen;
  other.instance = "someone-else";
  WorkerRecord no_instance = *seen;
  no_instance.instance.reset();
  // Each copy differs from the stored record in one field, the heartbeat or the instance, and that
  // is enough to refuse it. A refusal is an ordinary false, not an error.
  for (const WorkerRecord& stale : {beaten, other, no_instance}) {
    auto taken = redis_take_over_worker(backend, minimal("w", "new"), stale);
    ASSERT_TRUE(taken.ok()) << taken.error().to_string();
    EXPECT_FALSE(*taken);
  }
  EXPECT_EQ(workers(backend)[0].instance, "gone");

  // The holder's heartbeat is only moments old, yet the take-over succeeds: it checks that the
  // record is unchanged, not how old it is. Deciding that the holder is gone is up to the caller.
  auto taken = redis_take_over_worker(backend, minimal("w", "new"), *seen);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(*taken);
  EXPECT_EQ(workers(backend)[0].instance, "new");
}

TEST(RedisWorkers, HeartbeatsStampAndReportHealthAndBringAReapedWorkerBack) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_FALSE(registered(backend, minimal("w")).has_value());
  // A heartbeat far in the past, so that any new stamp is larger without waiting for the clock to
  // move.
  set_heartbeat(backend, "w", "5");
  ASSERT_TRUE(redis_worker_heartbeat(backend, "w", "disk low").ok());
  EXPECT_GT(workers(backend)[0].last_heartbeat, 5);
  EXPECT_EQ(workers(backend)[0].resource_health, "disk low");
  set_heartbeat(backend, "w", "5");
  // A touch stamps the time only and leaves the reported health alone, unlike a heartbeat, which
  // replaces it and clears it when given none.
  ASSERT_TRUE(redis_touch_worker(backend, "w").ok());
  EXPECT_GT(workers(backend)[0].last_heartbeat, 5);
  EXPECT_EQ(workers(backend)[0].resource_health, "disk low");
  ASSERT_TRUE(redis_worker_heartbeat(backend, "w", std::nullopt).ok());
  EXPECT_EQ(workers(backend)[0].resource_health, std::nullopt);

  // Reaped while it stalled, the worker comes back with its next beat of
  // either kind, its registration fields gone.
  for (const auto& beat : {+[](const RedisBackend& b) { return redis_worker_heartbeat(b, "w", "back"); },
                           +[](const RedisBackend& b) { return redis_touch_worker(b, "w"); }}) {
    // A heartbeat of 5 is long past the limit, so the reap that follows takes the worker. It is
    // set again on each pass, as the beat before brought the worker back.
    set_heartbeat(backend, "w", "5");
    auto reaped = redis_reap_dead_workers(backend, now_ms());
    ASSERT_TRUE(reaped.ok());
    EXPECT_EQ(*reaped, Ids{"w"});
    EXPECT_TRUE(workers(backend).empty());
    // The beat has to enter the id in the registry again as well as stamp the hash; with the stamp
    // alone, the worker would be missing from the listing.
    ASSERT_TRUE(beat(backend).ok());
    const auto listed = workers(backend);
    ASSERT_EQ(ids_of(listed), Ids{"w"});
    EXPECT_EQ(listed[0].queues, "default");
    // This call takes the oldest heartbeat that still counts as live, while the reap takes the
    // current time and works out the limit itself.
    auto alive = redis_list_live_worker_ids(backend, now_ms() - kWorkerLivenessMs);
    ASSERT_TRUE(alive.ok());
    EXPECT_EQ(*alive, Ids{"w"});
  }
}

TEST(RedisWorkers, TheLineBetweenLiveAndDead) {
  DROVEK_OPEN_REDIS(backend);
  // A fixed clock makes the limit exact to the millisecond. It is passed to both calls under test,
  // so no time passes between them.
  constexpr std::int64_t kNow = 1'700'000'000'000;
  // A heartbeat exactly 30000 ms old is still live and one of 30001 ms is dead. One ahead of the
  // clock, as a worker whose clock runs fast would leave, is live. One that is no number is dead.
  const struct {
    std::string id;
    std::optional<std::string> heartbeat;  // none: the hash is gone, the id still registered
    bool alive;
  } cases[] = {
      {"fresh", std::to_string(kNow), true},
      {"at-the-line", std::to_string(kNow - kWorkerLivenessMs), true},
      {"just-past", std::to_string(kNow - kWorkerLivenessMs - 1), false},
      {"ahead", std::to_string(kNow + 5000), true},
      {"garbled", "recently", false},
      {"hash-gone", std::nullopt, false},
  };
  Ids alive;
  Ids dead;
  for (const auto& c : cases) {
    // Registering stamps the real time, so the heartbeat of the case has to be set after it.
    ASSERT_FALSE(registered(backend, minimal(c.id)).has_value());
    if (c.heartbeat) {
      set_heartbeat(backend, c.id, *c.heartbeat);
    } else {
      // Deleting the hash alone leaves the id in the registry.
      redis_raw(backend, {"DEL", redis_key(backend, {"worker", c.id})});
    }
    (c.alive ? alive : dead).push_back(c.id);
  }
  // Hashes outside the registry are nobody's business here.
  set_heartbeat(backend, "unregistered", std::to_string(kNow));

  auto live = redis_list_live_worker_ids(backend, kNow - kWorkerLivenessMs);
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  EXPECT_EQ(sorted(*live), sorted(alive));
  // The listing shows dead workers too, until they are reaped. Only "hash-gone" is missing, as it
  // has no fields to show.
  EXPECT_EQ(ids_of(workers(backend)), sorted(Ids{"ahead", "at-the-line", "fresh", "garbled", "just-past"}));

  auto reaped = redis_reap_dead_workers(backend, kNow);
  ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
  // The reap also reports "hash-gone", so an id without a hash does not stay in the registry for
  // good.
  EXPECT_EQ(sorted(*reaped), sorted(dead));
  EXPECT_EQ(ids_of(workers(backend)), sorted(alive));
  // A second reap at the same time finds nothing, so a dead worker is reported once.
  reaped = redis_reap_dead_workers(backend, kNow);
  ASSERT_TRUE(reaped.ok());
  EXPECT_TRUE(reaped->empty());
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_key(backend, {"worker", "unregistered"})}).integer, 1);
}

TEST(RedisWorkers, StatusAndDeregistration) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_FALSE(registered(backend, minimal("w")).has_value());
  // True sets the worker to draining and false back to active.
  ASSERT_TRUE(redis_set_worker_status(backend, "w", true).ok());
  EXPECT_EQ(workers(backend)[0].status, "draining");
  ASSERT_TRUE(redis_set_worker_status(backend, "w", false).ok());
  EXPECT_EQ(workers(backend)[0].status, "active");

  // An unregistered id gets its status alone, outside the registry; its
  // registration then starts from nothing.
  ASSERT_TRUE(redis_set_worker_status(backend, "stranger", true).ok());
  // HGETALL replies with names and values in one flat list, so two elements mean a single field.
  const redis::Reply stranger = redis_raw(backend, {"HGETALL", redis_key(backend, {"worker", "stranger"})});
  ASSERT_EQ(stranger.elements.size(), 2u);
  EXPECT_EQ(stranger.elements[0].text, "status");
  EXPECT_EQ(stranger.elements[1].text, "draining");
  EXPECT_EQ(workers(backend).size(), 1u);
  // The hash is there but has no heartbeat, so it does not hold the id.
  EXPECT_FALSE(registered(backend, minimal("stranger")).has_value());
  // The status set before registering does not carry over.
  EXPECT_EQ(redis_raw(backend, {"HGET", redis_key(backend, {"worker", "stranger"}), "status"}).text, "active");
  ASSERT_TRUE(redis_deregister_worker(backend, "stranger").ok());

  ASSERT_TRUE(redis_deregister_worker(backend, "w").ok());
  // Removing a worker that is already gone is no error, so a repeated shutdown does no harm.
  ASSERT_TRUE(redis_deregister_worker(backend, "w").ok());
  EXPECT_TRUE(workers(backend).empty());
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_key(backend, {"worker", "w"})}).integer, 0);
  // The id is free again at once.
  EXPECT_FALSE(registered(backend, minimal("w", "next")).has_value());
}

}  // namespace
}  // namespace drovek
