// Named locks on Redis, against the real server: who may take, extend and
// release a lock, what is stored and what the server expires, the reap of
// stored records. Racing processes are in the conformance suite.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/redis/locks.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

// A failed read fails the test here, and an absent lock quietly gives a default LockInfo. Tests
// that must tell absence from a record call redis_get_lock_info themselves. EXPECT is used because
// ASSERT needs a function returning void.
LockInfo info(const RedisBackend& backend, const std::string& name) {
  auto read = redis_get_lock_info(backend, name);
  EXPECT_TRUE(read.ok()) << read.error().to_string();
  return read.ok() && read->has_value() ? **read : LockInfo{};
}

// A refusal and an error both come back as false, but an error also fails the test, so
// EXPECT_FALSE(answer(...)) passes cleanly only when the call worked and said no.
bool answer(const Result<bool>& result) {
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  return result.ok() && *result;
}

TEST(RedisLocks, OnlyAFreeLockIsTakenAndOnlyItsOwnerKeepsOrFreesIt) {
  DROVEK_OPEN_REDIS(backend);
  auto none = redis_get_lock_info(backend, "drovek:reaper");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(answer(redis_release_lock(backend, "drovek:reaper", "w1")));
  EXPECT_FALSE(answer(redis_extend_lock(backend, "drovek:reaper", "w1", 30'000)));

  // Read before the acquire, to give acquired_at a lower bound.
  const std::int64_t before = now_ms();
  EXPECT_TRUE(answer(redis_acquire_lock(backend, "drovek:reaper", "w1", 30'000)));
  const LockInfo taken = info(backend, "drovek:reaper");
  EXPECT_EQ(taken.lock_name, "drovek:reaper");
  EXPECT_EQ(taken.owner_id, "w1");
  EXPECT_GE(taken.acquired_at, before);
  EXPECT_EQ(taken.expires_at, taken.acquired_at + 30'000);
  // PTTL is negative for a missing key or one without expiry, so a positive value shows that the
  // server will drop the lock by itself.
  const std::int64_t server_ttl = redis_raw(backend, {"PTTL", redis_key(backend, {"lock", "drovek:reaper"})}).integer;
  EXPECT_GT(server_ttl, 0);
  EXPECT_LE(server_ttl, 30'000);

  // A live lock is taken by nobody, its owner included.
  EXPECT_FALSE(answer(redis_acquire_lock(backend, "drovek:reaper", "w1", 30'000)));
  EXPECT_FALSE(answer(redis_acquire_lock(backend, "drovek:reaper", "w2", 30'000)));
  EXPECT_FALSE(answer(redis_extend_lock(backend, "drovek:reaper", "w2", 90'000)));
  EXPECT_FALSE(answer(redis_release_lock(backend, "drovek:reaper", "w2")));
  // The whole record is compared, so a refused call that changed the owner or either time would
  // show.
  EXPECT_EQ(info(backend, "drovek:reaper"), taken);

  EXPECT_TRUE(answer(redis_extend_lock(backend, "drovek:reaper", "w1", 90'000)));
  const LockInfo extended = info(backend, "drovek:reaper");
  EXPECT_EQ(extended.acquired_at, taken.acquired_at);
  // The extend runs no earlier than the acquire, so 90'000 ms counted from its own time cannot end
  // before acquired_at + 90'000.
  EXPECT_GE(extended.expires_at, taken.acquired_at + 90'000);
  // The first lease could leave at most 30'000 ms, so more than that means the server's expiry
  // moved along with the stored field.
  EXPECT_GT(redis_raw(backend, {"PTTL", redis_key(backend, {"lock", "drovek:reaper"})}).integer, 30'000);

  EXPECT_TRUE(answer(redis_release_lock(backend, "drovek:reaper", "w1")));
  auto released = redis_get_lock_info(backend, "drovek:reaper");
  ASSERT_TRUE(released.ok());
  EXPECT_FALSE(released->has_value());
}

TEST(RedisLocks, AnExpiredHolderIsReplaced) {
  DROVEK_OPEN_REDIS(backend);
  // Expired by the caller's clock, still present on the server.
  redis_raw(backend, {"HSET", redis_key(backend, {"lock", "l"}), "lock_name", "l", "owner_id", "old", "acquired_at",
                      "1", "expires_at", std::to_string(now_ms() - 1)});
  // HSET gave the key no server expiry, so the acquire has to judge the old holder by its
  // expires_at.
  EXPECT_TRUE(answer(redis_acquire_lock(backend, "l", "new", 30'000)));
  EXPECT_EQ(info(backend, "l").owner_id, "new");
  EXPECT_GT(info(backend, "l").acquired_at, 1);
}

TEST(RedisLocks, StoredFieldsThatDoNotReadAsTimesReadAsZero) {
  DROVEK_OPEN_REDIS(backend);
  redis_raw(backend, {"HSET", redis_key(backend, {"lock", "odd"}), "acquired_at", "soon", "expires_at", "+42"});
  // "soon" reads as 0 and "+42" as 42; the name is the one asked for, since no lock_name is
  // stored, and the missing owner reads as empty.
  EXPECT_EQ(info(backend, "odd"), (LockInfo{"odd", "", 0, 42}));
  // A stored expiry that is not a number fails the acquire and writes nothing.
  redis_raw(backend, {"HSET", redis_key(backend, {"lock", "odd"}), "expires_at", "never"});
  auto refused = redis_acquire_lock(backend, "odd", "w", 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Redis);
  EXPECT_EQ(info(backend, "odd").owner_id, "");
}

TEST(RedisLocks, TheReapDeletesOnlyLocksExpiredAtItsNow) {
  DROVEK_OPEN_REDIS(backend);
  // Without a time the expires_at field is left out. No key gets a server expiry, so only the reap
  // can remove it.
  const auto put = [&](const std::string& name, std::optional<std::int64_t> expires_at) {
    redis::Command command{"HSET", redis_key(backend, {"lock", name}), "owner_id", "w"};
    if (expires_at) {
      command.push_back("expires_at");
      command.push_back(std::to_string(*expires_at));
    }
    redis_raw(backend, command);
  };
  put("early", 1'000);
  put("at", 2'000);
  put("late", 3'000);
  put("forever", std::nullopt);
  // Glob characters in a name are the name's own.
  put("star*", 1'000);

  // The steps share one store, so each counts what the earlier ones left: 999 reaps nothing, 2'000
  // takes "early", "star*" and "at" (an expiry equal to now counts as expired), 2'999 spares
  // "late" at 3'000, and 10'000 takes it.
  const struct {
    std::int64_t now;
    std::uint64_t reaped;
  } steps[] = {{999, 0}, {2'000, 3}, {2'999, 0}, {10'000, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    auto reaped = redis_reap_expired_locks(backend, step.now);
    ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
    EXPECT_EQ(*reaped, step.reaped);
  }
  // A lock without a stored expiry outlives every reap.
  EXPECT_EQ(info(backend, "forever").owner_id, "w");
}

TEST(RedisLocks, LockScriptsAreLoadedAgainAfterAScriptFlush) {
  DROVEK_OPEN_REDIS(backend);
  EXPECT_TRUE(answer(redis_acquire_lock(backend, "flushed", "w", 30'000)));
  // The flush empties the server's script cache but leaves the keys, so the release must load its
  // script again and still find the lock.
  redis_raw(backend, {"SCRIPT", "FLUSH"});
  EXPECT_TRUE(answer(redis_release_lock(backend, "flushed", "w")));
}

}  // namespace
}  // namespace drovek
