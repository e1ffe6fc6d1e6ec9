/*
 * Exercises the small tables through which workers and queues coordinate: circuit breakers, worker
 * registrations, task metrics and paused queues. The tests write through the storage functions,
 * then check the result through the matching read or by SQL on the table itself, which shows NULLs
 * and row counts that the functions do not report. Where a time decides the outcome, SQL sets it
 * to a small fixed value so that the boundary can be hit exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/sqlite/breakers.hpp"
#include "core/storage/sqlite/metrics.hpp"
#include "core/storage/sqlite/queue_state.hpp"
#include "core/storage/sqlite/workers.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::SqliteBackendTest;

TEST_F(SqliteBackendTest, BreakerRecordsRoundTripWithAbsentTimes) {
  auto missing = sqlite_load_circuit_breaker(backend_, "t");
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
  ASSERT_TRUE(sqlite_store_circuit_breaker(backend_, state).ok());
  // Compares the whole record, so the time fields left unset above must come back absent, not as
  // zero.
  EXPECT_EQ(*sqlite_load_circuit_breaker(backend_, "t"), state);

  // A later record without an opened time clears the stored one.
  state.state = 0;
  state.opened_at.reset();
  ASSERT_TRUE(sqlite_store_circuit_breaker(backend_, state).ok());
  EXPECT_EQ(*sqlite_load_circuit_breaker(backend_, "t"), state);
  // The column itself has to be NULL: a stored 0 that was read back as absent would pass the
  // comparison above but not this count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM circuit_breakers WHERE opened_at IS NULL"), 1);
}

TEST_F(SqliteBackendTest, WorkersAreLiveFromTheirLastHeartbeatOn) {
  WorkerRegistration worker;
  worker.worker_id = "w1";
  worker.queues = "[\"default\"]";
  worker.threads = 4;
  worker.hostname = "host";
  ASSERT_TRUE(sqlite_register_worker(backend_, worker).ok());
  worker.worker_id = "w2";
  ASSERT_TRUE(sqlite_register_worker(backend_, worker).ok());
  // Both workers are marked draining, so the listings below show that liveness depends on the
  // heartbeat and not on the status. It also gives the later re-registration a status to reset.
  exec("UPDATE workers SET last_heartbeat = 1000, status = 'draining'");
  exec("UPDATE workers SET last_heartbeat = 999 WHERE worker_id = 'w2'");

  const auto live = [&](std::int64_t cutoff) {
    auto ids = sqlite_list_live_worker_ids(backend_, cutoff);
    EXPECT_TRUE(ids.ok());
    std::vector<std::string> out = ids.ok() ? *ids : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(live(999), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(live(1000), (std::vector<std::string>{"w1"}));  // the cut-off itself is live
  EXPECT_TRUE(live(1001).empty());

  const std::int64_t before = now_ms();
  ASSERT_TRUE(sqlite_worker_heartbeat(backend_, "w2", std::string("{\"cpu\":1}")).ok());
  EXPECT_GE(scalar("SELECT last_heartbeat FROM workers WHERE worker_id = 'w2'"), before);
  // A heartbeat without a health report clears the previous one, so w2 joins w1, which never sent
  // any, in the count of two.
  ASSERT_TRUE(sqlite_worker_heartbeat(backend_, "w2", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workers WHERE resource_health IS NULL"), 2);
  // A heartbeat from an unregistered worker succeeds but adds no row.
  ASSERT_TRUE(sqlite_worker_heartbeat(backend_, "ghost", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workers"), 2);

  // Registering again starts afresh as active.
  ASSERT_TRUE(sqlite_register_worker(backend_, worker).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workers WHERE worker_id = 'w2' AND status = 'active'"), 1);
  ASSERT_TRUE(sqlite_deregister_worker(backend_, "w1").ok());
  // Deregistering a worker that is already gone is not an error.
  ASSERT_TRUE(sqlite_deregister_worker(backend_, "w1").ok());
  EXPECT_EQ(live(0), (std::vector<std::string>{"w2"}));
}

TEST_F(SqliteBackendTest, MetricsAppendOneRowPerSample) {
  const std::int64_t before = now_ms();
  ASSERT_TRUE(sqlite_record_metric(backend_, MetricSample{"t", "j1", 1500, 64, true, "ns"}).ok());
  ASSERT_TRUE(sqlite_record_metric(backend_, MetricSample{"t", "j1", 10, 0, false, std::nullopt}).ok());
  // Both samples are for job j1, so a row is identified by its own id and not by the job.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT id) FROM task_metrics"), 2);
  // One number checks two columns: 1500 ns of wall time plus 64 bytes of memory is 1564.
  EXPECT_EQ(scalar("SELECT wall_time_ns + memory_bytes FROM task_metrics WHERE namespace = 'ns' AND succeeded = 1"),
            1564);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics WHERE namespace IS NULL AND succeeded = 0"), 1);
  // The samples carry no time of their own; the store stamps them when it records them.
  EXPECT_GE(scalar("SELECT MIN(recorded_at) FROM task_metrics"), before);
}

TEST_F(SqliteBackendTest, PausedQueuesAreThoseMarkedPaused) {
  // Queue "r" has a row but is not paused, so the flag decides and not the presence of a row.
  exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('p', 1, 5), ('r', 0, NULL)");
  auto paused = sqlite_list_paused_queues(backend_);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(*paused, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace drovek
