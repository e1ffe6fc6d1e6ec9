#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/storage/dispatch/registry.hpp"
#include "core/storage/sql_common/workers.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"
#include "support/sql_pool_of.hpp"

namespace drovek {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

class StorageWorkers : public testing::StorageTest {
 protected:
  void register_worker(const std::string& id, std::optional<std::int64_t> last_heartbeat = std::nullopt) {
    WorkerRegistration registration;
    registration.worker_id = id;
    registration.queues = "default,mail";
    registration.threads = 2;
    ASSERT_TRUE(storage_register_worker(backend(), registration).ok());
    if (last_heartbeat) probe().set_worker(id, *last_heartbeat, "active");
  }

  Ids listed() {
    auto workers = storage_list_workers(backend());
    EXPECT_TRUE(workers.ok()) << workers.error().to_string();
    Ids ids;
    if (workers.ok())
      for (const WorkerRecord& worker : *workers) ids.push_back(worker.worker_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Ids reap_at(std::int64_t now) {
    auto reaped = storage_reap_dead_workers(backend(), now);
    EXPECT_TRUE(reaped.ok()) << reaped.error().to_string();
    Ids ids = reaped.ok() ? *reaped : Ids{};
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_P(StorageWorkers, ListingStatusAndTheReapBoundary) {
  WorkerRegistration full;
  full.worker_id = "full";
  full.queues = "default,mail";
  full.tags = "{\"zone\":\"a\"}";
  full.resources = "[\"gpu\"]";
  full.resource_health = "{\"gpu\":\"ok\"}";
  full.threads = 8;
  full.hostname = "host-1";
  full.pid = 4242;
  full.pool_type = "thread";
  full.sdk = "python";
  full.sdk_version = "3.12";
  full.instance = "instance-1";
  const std::int64_t before = now_ms();
  ASSERT_TRUE(storage_register_worker(backend(), full).ok());
  auto workers = storage_list_workers(backend());
  ASSERT_TRUE(workers.ok()) << workers.error().to_string();
  ASSERT_EQ(workers->size(), 1u);
  const WorkerRecord& row = workers->front();
  EXPECT_GE(row.last_heartbeat, before);
  EXPECT_EQ(row.started_at, row.last_heartbeat);
  EXPECT_EQ(row, (WorkerRecord{"full", row.last_heartbeat, "default,mail", "active", full.tags, full.resources,
                               full.resource_health, 8, row.started_at, "host-1", 4242, "thread", "python", "3.12",
                               "instance-1"}));

  ASSERT_TRUE(storage_set_worker_status(backend(), "full", true).ok());
  EXPECT_EQ((*storage_list_workers(backend()))[0].status, "draining");
  ASSERT_TRUE(storage_set_worker_status(backend(), "full", false).ok());
  EXPECT_EQ((*storage_list_workers(backend()))[0].status, "active");
  ASSERT_TRUE(storage_set_worker_status(backend(), "missing", true).ok());
  EXPECT_EQ(listed(), Ids{"full"});

  // A heartbeat exactly 30000 ms old is live; one millisecond more is dead.
  constexpr std::int64_t kNow = 1'800'000'000'000;
  const struct {
    const char* id;
    std::int64_t age_ms;
    bool dead;
  } cases[] = {{"fresh", 0, false}, {"edge", 30'000, false}, {"past", 30'001, true}, {"long-gone", 3'600'000, true}};
  for (const auto& c : cases) register_worker(c.id, kNow - c.age_ms);
  probe().set_worker("full", kNow + 1, "active");
  Ids dead, live{"full"};
  for (const auto& c : cases) (c.dead ? dead : live).push_back(c.id);
  EXPECT_EQ(reap_at(kNow), sorted(dead));
  EXPECT_EQ(listed(), sorted(live));
  EXPECT_EQ(reap_at(kNow), Ids{});
  // Liveness agrees with the reap at the same cut-off.
  auto alive = storage_list_live_worker_ids(backend(), kNow - 30'000);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(sorted(*alive), sorted(live));
}

// Every worker sweeps on its heartbeat, but only the holder of the reaper
// lock removes anyone, so each death is reported once.
TEST_P(StorageWorkers, OnlyTheLockHolderReaps) {
  const std::int64_t stale = now_ms() - 60'000;
  register_worker("a");
  register_worker("b");
  register_worker("dead-1", stale);

  const std::int64_t before = now_ms();
  EXPECT_EQ(reap_dead_workers(backend(), "a"), Ids{"dead-1"});
  auto locks = probe().locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].name, "drovek:reaper");
  EXPECT_EQ(locks[0].owner, "a");
  EXPECT_GE(locks[0].expires_at, before + 15'000);
  EXPECT_LE(locks[0].expires_at, now_ms() + 15'000);

  register_worker("dead-2", stale);
  EXPECT_EQ(reap_dead_workers(backend(), "b"), Ids{});
  EXPECT_EQ(listed(), (Ids{"a", "b", "dead-2"}));
  // The holder keeps the role by its next beat and reaps what it finds.
  EXPECT_EQ(reap_dead_workers(backend(), "a"), Ids{"dead-2"});
  EXPECT_EQ(reap_dead_workers(backend(), "a"), Ids{});
  EXPECT_EQ(listed(), (Ids{"a", "b"}));
}

// The reap reports exactly what it removed: a worker whose heartbeat commits
// while the reap is under way keeps its row and is not reported dead.
TEST_P(StorageWorkers, AHeartbeatLandingDuringTheReapIsNeitherRemovedNorReported) {
  const std::int64_t stale = now_ms() - 60'000;
  register_worker("beating", stale);
  register_worker("dead", stale);

  // Another process's heartbeat, held open until the reap has started.
  auto other = test_store().connect_again(1);
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  if (on_redis()) {
    // No write is held open on Redis: each worker's removal is one script
    // that reads the heartbeat again, so a beat lands wholly before it (the
    // worker stays) or after it (the worker registers anew).
    ASSERT_TRUE(storage_worker_heartbeat(*other, "beating", std::nullopt).ok());
    EXPECT_EQ(reap_at(now_ms()), Ids{"dead"});
    EXPECT_EQ(listed(), Ids{"beating"});
    return;
  }
  sql::ConnectionPool* pool = testing::sql_pool_of(*other);
  ASSERT_NE(pool, nullptr) << GetParam().name << " keeps no rows to write";
  auto lease = pool->lease(sql::Use::Writer);
  ASSERT_TRUE(lease.ok()) << lease.error().to_string();
  sql::Connection& connection = **lease;
  ASSERT_TRUE(connection.begin(sql::TxKind::Write).ok());
  auto beat =
      connection.execute(sql::upsert_workers_heartbeat(connection.dialect(), "beating", now_ms(), std::nullopt));
  ASSERT_TRUE(beat.ok()) << beat.error().to_string();

  auto reaping = std::async(std::launch::async, [&] { return reap_at(now_ms()); });
  // The reap waits for the heartbeat's write: otherwise this test would show
  // nothing.
  ASSERT_EQ(reaping.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(connection.commit().ok());
  EXPECT_EQ(reaping.get(), Ids{"dead"});
  EXPECT_EQ(listed(), Ids{"beating"});
}

// A second process under a live worker's id would take that worker's jobs
// for its own; it gets the holder instead, until the holder's heartbeat is
// stale or a take-over of the very row it saw succeeds.
TEST_P(StorageWorkers, ALiveHolderKeepsItsIdUntilItsHeartbeatIsStale) {
  WorkerRegistration first;
  first.worker_id = "w";
  first.queues = "default";
  first.hostname = "host-a";
  first.pid = 11;
  first.instance = "first";
  WorkerRegistration second = first;
  second.hostname = "host-b";
  second.pid = 22;
  second.instance = "second";
  const auto instance_now = [&] { return (*storage_list_workers(backend())).at(0).instance; };

  auto registered = storage_register_worker(backend(), first);
  ASSERT_TRUE(registered.ok()) << registered.error().to_string();
  EXPECT_FALSE(registered->has_value());
  auto refused = storage_register_worker(backend(), second);
  ASSERT_TRUE(refused.ok() && refused->has_value());
  EXPECT_EQ((*refused)->hostname, "host-a");
  EXPECT_EQ((*refused)->pid, 11);
  EXPECT_EQ(instance_now(), "first");

  // A take-over of a row that has changed since it was seen fails.
  WorkerRecord seen = **refused;
  ASSERT_TRUE(storage_worker_heartbeat(backend(), "w", std::nullopt).ok());
  probe().set_worker("w", seen.last_heartbeat - 1, "active");
  auto missed = storage_take_over_worker(backend(), second, seen);
  ASSERT_TRUE(missed.ok()) << missed.error().to_string();
  EXPECT_FALSE(*missed);
  EXPECT_EQ(instance_now(), "first");
  seen.last_heartbeat -= 1;
  auto taken = storage_take_over_worker(backend(), second, seen);
  ASSERT_TRUE(taken.ok() && *taken);
  EXPECT_EQ(instance_now(), "second");

  // Stale by one millisecond past the liveness window: free to register.
  probe().set_worker("w", now_ms() - 30'001 - 1000, "draining");
  auto after_stale = storage_register_worker(backend(), first);
  ASSERT_TRUE(after_stale.ok() && !after_stale->has_value());
  const WorkerRecord row = (*storage_list_workers(backend())).at(0);
  EXPECT_EQ(row.instance, "first");
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.hostname, "host-a");
}

TEST_P(StorageWorkers, ProcessesRegisteringOneIdAtOnceLeaveExactlyOneHolder) {
  constexpr int kProcesses = 4;
  testing::TempDir dir;
  auto lines = testing::race_in_processes(dir, kProcesses, [&](int index, std::ofstream& out) {
    auto backend = test_store().connect_again(1);
    if (!backend.ok()) return false;
    WorkerRegistration registration;
    registration.worker_id = "shared";
    registration.queues = "default";
    registration.instance = "process-" + std::to_string(index);
    auto holder = storage_register_worker(*backend, registration);
    if (!holder.ok()) return false;
    out << (holder->has_value() ? "refused by " + *(*holder)->instance : std::string("registered")) << '\n';
    return true;
  });
  std::vector<std::string> registered;
  for (int index = 0; index < kProcesses; ++index) {
    ASSERT_EQ(lines[index].size(), 1u);
    if (lines[index][0] == "registered") registered.push_back("process-" + std::to_string(index));
  }
  ASSERT_EQ(registered.size(), 1u);
  for (const auto& process_lines : lines) {
    if (process_lines[0] == "registered") continue;
    EXPECT_EQ(process_lines[0], "refused by " + registered[0]);
  }
  EXPECT_EQ((*storage_list_workers(backend())).at(0).instance, registered[0]);
}

DROVEK_STORAGE_SUITE(StorageWorkers);

}  // namespace
}  // namespace drovek
