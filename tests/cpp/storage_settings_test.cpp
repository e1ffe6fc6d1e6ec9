/*
 * Checks the storage calls for settings and for lock information, in parameterised tests that take
 * their store from backend(). The settings tests cover a conditional write that names the value it
 * expects to replace, the same write contested by several threads, and listing and deletion. An
 * absent optional stands for an unset key, which keeps it apart from a key holding an empty
 * string. The lock test follows one lock from acquisition to release and examines a second whose
 * lifetime is zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "core/storage/dispatch/coordination.hpp"
#include "core/time.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using Settings = std::map<std::string, std::string>;

class StorageSettings : public testing::StorageTest {
 protected:
  // A failed read is recorded as a test failure and then reported as an unset key, so the calling
  // test runs on instead of dereferencing an error.
  std::optional<std::string> setting(const std::string& key) {
    auto value = storage_get_setting(backend(), key);
    EXPECT_TRUE(value.ok()) << value.error().to_string();
    return value.ok() ? *value : std::nullopt;
  }
  Settings all() {
    auto settings = storage_list_settings(backend());
    EXPECT_TRUE(settings.ok()) << settings.error().to_string();
    return settings.ok() ? *settings : Settings{};
  }
};

TEST_P(StorageSettings, CompareAndSetWritesOnlyFromTheExpectedState) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    bool written;
  };
  const Case cases[] = {
      {"unset, expected unset", std::nullopt, std::nullopt, true},
      {"set, expected unset", "a", std::nullopt, false},
      {"empty, expected unset", "", std::nullopt, false},
      {"unset, expected a value", std::nullopt, "a", false},
      {"another value", "a", "b", false},
      {"a value differing in case", "a", "A", false},
      {"the expected value", "a", "a", true},
      {"the empty value", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key comes from the case's name, so the cases can share one store without meeting each
    // other's values.
    const std::string key = std::string("cas:") + c.name;
    if (c.stored) {
      ASSERT_TRUE(storage_set_setting(backend(), key, *c.stored).ok());
    }
    auto written = storage_set_setting_if(backend(), key, c.expected, "new");
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(*written, c.written);
    // A refused write must leave the key as it was: with "a" stored and "b" expected, the key
    // still reads "a", and a key that was unset stays unset.
    EXPECT_EQ(setting(key), c.written ? std::optional<std::string>("new") : c.stored);
  }
}

// Each round every thread expects the previous round's value: exactly one
// may write, and the store holds the winner's value. Round 0 races the
// creation of an unset key.
TEST_P(StorageSettings, EightThreadsRacingOneCompareAndSetHaveOneWinner) {
  constexpr int kThreads = 8;
  std::optional<std::string> previous;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    // Each thread writes its own element and the main thread reads them after the joins, so the
    // plain ints need no lock.
    std::vector<int> outcome(kThreads, -1);  // 1 wrote, 0 lost, -1 failed
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Threads count themselves in and wait until all eight have arrived, so the writes below
        // start close together and not in order of thread creation.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto written = storage_set_setting_if(backend(), "race", previous,
                                              "r" + std::to_string(round) + "t" + std::to_string(i));
        if (written.ok()) outcome[i] = *written ? 1 : 0;
      });
    }
    for (auto& thread : threads) thread.join();
    int winner = -1;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_NE(outcome[i], -1) << "thread " << i << " failed";
      if (outcome[i] == 1) {
        ASSERT_EQ(winner, -1) << "threads " << winner << " and " << i << " both wrote";
        winner = i;
      }
    }
    ASSERT_NE(winner, -1);
    // If thread 3 wins round 0, this becomes "r0t3", the value all threads of round 1 expect. It
    // changes after the joins because the threads read it by reference.
    previous = "r" + std::to_string(round) + "t" + std::to_string(winner);
    EXPECT_EQ(setting("race"), previous);
  }
}

// Reserved prefixes are an affair of the views that hide them: the store
// reads, writes, lists and deletes them like any other key.
TEST_P(StorageSettings, DeleteAndListTreatReservedPrefixesLikeAnyKey) {
  EXPECT_TRUE(all().empty());
  ASSERT_TRUE(storage_set_setting(backend(), "theme", "dark").ok());
  ASSERT_TRUE(storage_set_setting(backend(), "contract:min_sdk", "1").ok());
  ASSERT_TRUE(storage_set_setting(backend(), "auth:token", "").ok());
  ASSERT_TRUE(*storage_set_setting_if(backend(), "webhook:x", std::nullopt, "on"));
  EXPECT_EQ(all(), (Settings{{"auth:token", ""}, {"contract:min_sdk", "1"}, {"theme", "dark"}, {"webhook:x", "on"}}));

  for (const char* key : {"theme", "auth:token"}) {
    SCOPED_TRACE(key);
    // The first deletion reports that a key was removed, the second that none was there.
    // "auth:token" holds an empty string and still counts as present.
    EXPECT_TRUE(*storage_delete_setting(backend(), key));
    EXPECT_FALSE(*storage_delete_setting(backend(), key));
    EXPECT_EQ(setting(key), std::nullopt);
  }
  EXPECT_FALSE(*storage_delete_setting(backend(), "never set"));
  EXPECT_EQ(all(), (Settings{{"contract:min_sdk", "1"}, {"webhook:x", "on"}}));
}

TEST_P(StorageSettings, LockInfoIsTheStoredRowExpiredOrNot) {
  EXPECT_EQ(*storage_get_lock_info(backend(), "l"), std::nullopt);
  const std::int64_t before = now_ms();
  ASSERT_TRUE(*storage_acquire_lock(backend(), "l", "a", 45'000));
  auto info = storage_get_lock_info(backend(), "l");
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->lock_name, "l");
  EXPECT_EQ((*info)->owner_id, "a");
  EXPECT_GE((*info)->acquired_at, before);
  EXPECT_LE((*info)->acquired_at, now_ms());
  // Expiry must be exactly the acquisition time plus the lifetime, so taking it from a second
  // clock reading could break this check.
  EXPECT_EQ((*info)->expires_at - (*info)->acquired_at, 45'000);

  // Expired at once and still stored: reported as it stands, never hidden
  // by a clock comparison. Redis deletes it itself at its expiry.
  ASSERT_TRUE(*storage_acquire_lock(backend(), "dead", "b", 0));
  auto dead = storage_get_lock_info(backend(), "dead");
  ASSERT_TRUE(dead.ok());
  if (on_redis()) {
    EXPECT_FALSE(dead->has_value());
  } else {
    ASSERT_TRUE(dead->has_value());
    EXPECT_EQ((*dead)->owner_id, "b");
    EXPECT_EQ((*dead)->expires_at, (*dead)->acquired_at);
  }

  ASSERT_TRUE(*storage_release_lock(backend(), "l", "a"));
  EXPECT_EQ(*storage_get_lock_info(backend(), "l"), std::nullopt);
}

DROVEK_STORAGE_SUITE(StorageSettings);

}  // namespace
}  // namespace drovek
