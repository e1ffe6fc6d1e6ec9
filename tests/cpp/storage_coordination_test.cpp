#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "support/claims.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"

namespace drovek {
namespace {

using testing::LockRow;
using testing::WorkerRow;

class StorageCoordination : public testing::StorageTest {
 protected:
  std::optional<LockRow> lock(const std::string& name) {
    for (const LockRow& row : probe().locks())
      if (row.name == name) return row;
    return std::nullopt;
  }
  std::optional<WorkerRow> worker(const std::string& id) {
    for (const WorkerRow& row : probe().workers())
      if (row.worker_id == id) return row;
    return std::nullopt;
  }
};

TEST_P(StorageCoordination, BreakerRecordsRoundTripWithAbsentTimes) {
  auto missing = storage_load_circuit_breaker(backend(), "t");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  CircuitBreakerState state;
  state.task_name = "t";
  state.state = 1;
  state.failure_count = 3;
  state.last_failure_at = 10;
  state.opened_at = 20;
  state.half_open_success_rate = 0.25;
  state.half_open_failure_count = 2;
  ASSERT_TRUE(storage_store_circuit_breaker(backend(), state).ok());
  EXPECT_EQ(*storage_load_circuit_breaker(backend(), "t"), state);

  // A later record without an opened time clears the stored one.
  state.state = 0;
  state.opened_at.reset();
  ASSERT_TRUE(storage_store_circuit_breaker(backend(), state).ok());
  auto cleared = storage_load_circuit_breaker(backend(), "t");
  ASSERT_TRUE(cleared.ok() && cleared->has_value());
  EXPECT_EQ(**cleared, state);
  EXPECT_FALSE((*cleared)->opened_at.has_value());
}

// Every store writes the whole record: a later one without any of the three
// instants leaves none of the earlier ones behind, and the listing gives
// each task's record as stored.
TEST_P(StorageCoordination, BreakerStoresWriteEveryColumnAndAreListedWhole) {
  auto none = storage_list_circuit_breakers(backend());
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  CircuitBreakerState open;
  open.task_name = "open";
  open.state = 1;
  open.failure_count = 5;
  open.last_failure_at = 100;
  open.opened_at = 200;
  open.half_open_at = 300;
  open.threshold = 5;
  open.window_ms = 1000;
  open.cooldown_ms = 2000;
  open.half_open_max_probes = 3;
  open.half_open_success_rate = 0.5;
  open.half_open_probe_count = 1;
  open.half_open_success_count = 1;
  open.half_open_failure_count = 1;
  CircuitBreakerState reset = open;
  reset.task_name = "reset";
  ASSERT_TRUE(storage_store_circuit_breaker(backend(), open).ok());
  ASSERT_TRUE(storage_store_circuit_breaker(backend(), reset).ok());
  reset.state = 0;
  reset.failure_count = 0;
  reset.last_failure_at.reset();
  reset.opened_at.reset();
  reset.half_open_at.reset();
  reset.half_open_probe_count = 0;
  ASSERT_TRUE(storage_store_circuit_breaker(backend(), reset).ok());

  auto listed = storage_list_circuit_breakers(backend());
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::sort(listed->begin(), listed->end(),
            [](const CircuitBreakerState& a, const CircuitBreakerState& b) { return a.task_name < b.task_name; });
  EXPECT_EQ(*listed, (std::vector<CircuitBreakerState>{open, reset}));
}

TEST_P(StorageCoordination, WorkersAreLiveFromTheirLastHeartbeatOn) {
  WorkerRegistration registration;
  registration.worker_id = "w1";
  registration.queues = "[\"default\"]";
  registration.threads = 4;
  registration.hostname = "host";
  ASSERT_TRUE(storage_register_worker(backend(), registration).ok());
  registration.worker_id = "w2";
  ASSERT_TRUE(storage_register_worker(backend(), registration).ok());
  probe().set_worker("w1", 1000, "draining");
  probe().set_worker("w2", 999, "draining");

  const auto live = [&](std::int64_t cutoff) {
    auto ids = storage_list_live_worker_ids(backend(), cutoff);
    EXPECT_TRUE(ids.ok());
    std::vector<std::string> out = ids.ok() ? *ids : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(live(999), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(live(1000), (std::vector<std::string>{"w1"}));  // the cut-off itself is live
  EXPECT_TRUE(live(1001).empty());

  const std::int64_t before = now_ms();
  ASSERT_TRUE(storage_worker_heartbeat(backend(), "w2", std::string("{\"cpu\":1}")).ok());
  EXPECT_GE(worker("w2")->last_heartbeat, before);
  EXPECT_EQ(worker("w2")->resource_health, "{\"cpu\":1}");
  ASSERT_TRUE(storage_worker_heartbeat(backend(), "w2", std::nullopt).ok());
  for (const WorkerRow& row : probe().workers()) EXPECT_FALSE(row.resource_health.has_value()) << row.worker_id;

  // Registering again once the old heartbeat is stale starts afresh as
  // active.
  probe().set_worker("w2", 999, "draining");
  auto again = storage_register_worker(backend(), registration);
  ASSERT_TRUE(again.ok() && !again->has_value());
  EXPECT_EQ(worker("w2")->status, "active");
  ASSERT_TRUE(storage_deregister_worker(backend(), "w1").ok());
  ASSERT_TRUE(storage_deregister_worker(backend(), "w1").ok());
  EXPECT_EQ(live(0), (std::vector<std::string>{"w2"}));
}

// A worker that stalled past the liveness window may be reaped while its
// jobs still run; its next beat must make it live again, or recovery takes
// those jobs for orphans and runs them a second time.
TEST_P(StorageCoordination, ABeatFromAReapedWorkerBringsItBackLive) {
  const struct {
    const char* what;
    std::function<Status()> beat;
  } beats[] = {
      {"heartbeat", [&] { return storage_worker_heartbeat(backend(), "w1", std::string("ok")); }},
      {"keep-alive", [&] { return storage_touch_worker(backend(), "w1"); }},
  };
  for (const auto& beat : beats) {
    SCOPED_TRACE(beat.what);
    open_fresh_store();
    WorkerRegistration registration;
    registration.worker_id = "w1";
    registration.queues = "q";
    ASSERT_TRUE(storage_register_worker(backend(), registration).ok());
    registration.worker_id = "w2";  // another live worker, so recovery runs
    ASSERT_TRUE(storage_register_worker(backend(), registration).ok());
    const Job job = store(testing::new_job("q"));
    claim("q");
    ASSERT_TRUE(*storage_claim_execution(backend(), job.id, claim_by("w1")));

    // A beat on a live row keeps what the row holds.
    probe().set_worker("w1", 1, "draining");
    const std::int64_t before = now_ms();
    ASSERT_TRUE(beat.beat().ok());
    ASSERT_TRUE(worker("w1").has_value());
    EXPECT_EQ(worker("w1")->status, "draining");
    EXPECT_GE(worker("w1")->last_heartbeat, before);

    ASSERT_TRUE(storage_deregister_worker(backend(), "w1").ok());  // reaped
    ASSERT_TRUE(beat.beat().ok());
    ASSERT_TRUE(worker("w1").has_value());
    EXPECT_EQ(worker("w1")->status, "active");
    auto live = storage_list_live_worker_ids(backend(), before - 30'000);
    ASSERT_TRUE(live.ok());
    std::sort(live->begin(), live->end());
    EXPECT_EQ(*live, (std::vector<std::string>{"w1", "w2"}));
    auto orphans = storage_find_unclaimed_running_jobs(backend(), *live, now_ms(), std::nullopt);
    ASSERT_TRUE(orphans.ok()) << orphans.error().to_string();
    EXPECT_TRUE(orphans->empty());
  }
}

TEST_P(StorageCoordination, PausedQueuesAreThoseMarkedPaused) {
  probe().put_paused_queue("p", true);
  probe().put_paused_queue("r", false);
  auto paused = storage_list_paused_queues(backend());
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(*paused, std::vector<std::string>{"p"});
}

TEST_P(StorageCoordination, PausingAndResumingAQueue) {
  const auto paused = [&] {
    auto names = storage_list_paused_queues(backend());
    EXPECT_TRUE(names.ok()) << names.error().to_string();
    std::vector<std::string> out = names.ok() ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(storage_resume_queue(backend(), "mail").ok());  // never paused: nothing to do
  EXPECT_TRUE(paused().empty());
  probe().put_paused_queue("idle", false);
  ASSERT_TRUE(storage_pause_queue(backend(), "idle").ok());
  EXPECT_EQ(paused(), (std::vector<std::string>{"idle"}));
  ASSERT_TRUE(storage_resume_queue(backend(), "idle").ok());
  ASSERT_TRUE(storage_pause_queue(backend(), "mail").ok());
  ASSERT_TRUE(storage_pause_queue(backend(), "mail").ok());
  ASSERT_TRUE(storage_pause_queue(backend(), "reports").ok());
  EXPECT_EQ(paused(), (std::vector<std::string>{"mail", "reports"}));

  ASSERT_TRUE(storage_resume_queue(backend(), "mail").ok());
  EXPECT_EQ(paused(), (std::vector<std::string>{"reports"}));
}

TEST_P(StorageCoordination, SettingsRoundTripIncludingTheEmptyValue) {
  EXPECT_FALSE(storage_get_setting(backend(), "k")->has_value());
  ASSERT_TRUE(storage_set_setting(backend(), "k", "one").ok());
  ASSERT_TRUE(storage_set_setting(backend(), "k", "").ok());
  auto value = storage_get_setting(backend(), "k");
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(**value, "");
}

TEST_P(StorageCoordination, LockHoldersAndTakeOver) {
  ASSERT_TRUE(*storage_acquire_lock(backend(), "l", "a", 60'000));
  EXPECT_FALSE(*storage_acquire_lock(backend(), "l", "a", 60'000));  // not even its owner
  EXPECT_FALSE(*storage_acquire_lock(backend(), "l", "b", 60'000));
  EXPECT_FALSE(*storage_extend_lock(backend(), "l", "b", 60'000));
  EXPECT_TRUE(*storage_extend_lock(backend(), "l", "a", 60'000));
  EXPECT_GE(lock("l")->expires_at - lock("l")->acquired_at, 60'000);

  ASSERT_TRUE(*storage_acquire_lock(backend(), "expired", "a", 0));  // expires at once
  EXPECT_TRUE(*storage_acquire_lock(backend(), "expired", "b", 60'000));
  EXPECT_FALSE(*storage_release_lock(backend(), "expired", "a"));
  EXPECT_TRUE(*storage_release_lock(backend(), "expired", "b"));

  // A time-to-live past the end of time saturates instead of wrapping into
  // the past, where the lock would be expired the moment it is taken.
  ASSERT_TRUE(*storage_acquire_lock(backend(), "huge", "a", INT64_MAX));
  EXPECT_EQ(lock("huge")->expires_at, INT64_MAX);
  EXPECT_FALSE(*storage_acquire_lock(backend(), "huge", "b", 60'000));
  EXPECT_TRUE(*storage_extend_lock(backend(), "huge", "a", INT64_MAX));
  EXPECT_EQ(lock("huge")->expires_at, INT64_MAX);
}

TEST_P(StorageCoordination, ALockLivesUntilItsExpiryAndIsReapedFromIt) {
  const auto info = [&] {
    auto found = storage_get_lock_info(backend(), "l");
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    return found.ok() ? *found : std::nullopt;
  };
  ASSERT_TRUE(*storage_acquire_lock(backend(), "l", "a", 60'000));
  ASSERT_TRUE(info().has_value());
  EXPECT_EQ(info()->owner_id, "a");
  EXPECT_EQ(info()->expires_at - info()->acquired_at, 60'000);
  EXPECT_EQ(*storage_reap_expired_locks(backend(), info()->expires_at - 1), 0u);

  ASSERT_TRUE(*storage_extend_lock(backend(), "l", "a", 0));
  if (on_redis()) {
    // Redis deletes a lapsed lock itself at its expiry: nothing is left to
    // show or to revive, and another owner takes it.
    EXPECT_FALSE(info().has_value());
    EXPECT_FALSE(*storage_extend_lock(backend(), "l", "a", 60'000));
    EXPECT_TRUE(*storage_acquire_lock(backend(), "l", "b", 60'000));
  } else {
    // Lapsed but still stored: shown as it is, and its owner may revive it.
    EXPECT_LE(info()->expires_at, now_ms());
    EXPECT_TRUE(*storage_extend_lock(backend(), "l", "a", 60'000));
    EXPECT_FALSE(*storage_acquire_lock(backend(), "l", "b", 60'000));
  }

  // The expiry itself counts as expired, for the reaper as for a taker.
  EXPECT_EQ(*storage_reap_expired_locks(backend(), info()->expires_at), 1u);
  EXPECT_FALSE(info().has_value());
  EXPECT_FALSE(*storage_release_lock(backend(), "l", "a"));
}

// Rounds of four processes racing for one lock, first free, then each time
// taken over from the last round's holder once that lock has lapsed: one
// process hears it holds the lock, and the store names that one.
TEST_P(StorageCoordination, ProcessesRacingForALockYieldOneHolderEachRound) {
  constexpr int kProcesses = 4;
  testing::TempDir dir;
  std::string previous;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    if (!previous.empty()) {
      ASSERT_TRUE(*storage_extend_lock(backend(), "race", previous, 0));  // lapses
    }
    const std::int64_t started = now_ms();
    auto lines = testing::race_in_processes(dir, kProcesses, [&](int index, std::ofstream& out) {
      auto backend = test_store().connect_again(1);
      if (!backend.ok()) return false;
      auto held = storage_acquire_lock(*backend, "race", "owner" + std::to_string(index), 60'000);
      if (!held.ok()) return false;
      out << (*held ? "held" : "refused") << '\n';
      return true;
    });
    std::vector<std::string> holders;
    for (int index = 0; index < kProcesses; ++index) {
      ASSERT_EQ(lines[index].size(), 1u);
      if (lines[index][0] == "held") holders.push_back("owner" + std::to_string(index));
    }
    ASSERT_EQ(holders.size(), 1u);
    ASSERT_TRUE(lock("race").has_value());
    EXPECT_EQ(lock("race")->owner, holders[0]);
    EXPECT_GE(lock("race")->acquired_at, started);
    previous = holders[0];
  }
}

TEST_P(StorageCoordination, HoldLockExtendsTheOwnersLockAndTakesOnlyAFreeOne) {
  auto taken = storage_hold_lock(backend(), "drovek:retention", "a", 300000);
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  EXPECT_TRUE(*taken);
  const std::int64_t first_expiry = lock("drovek:retention")->expires_at;

  auto kept = storage_hold_lock(backend(), "drovek:retention", "a", 600000);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  // Extended in place, not acquired anew.
  EXPECT_GT(lock("drovek:retention")->expires_at, first_expiry);
  EXPECT_EQ(probe().locks().size(), 1u);

  auto other = storage_hold_lock(backend(), "drovek:retention", "b", 300000);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

DROVEK_STORAGE_SUITE(StorageCoordination);

}  // namespace
}  // namespace drovek
