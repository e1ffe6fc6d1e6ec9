#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "support/backends.hpp"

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

  // Registering again starts afresh as active.
  ASSERT_TRUE(storage_register_worker(backend(), registration).ok());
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
    ASSERT_TRUE(*storage_claim_execution(backend(), job.id, "w1"));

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
