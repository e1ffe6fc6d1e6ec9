#pragma once
// The backends the storage conformance suite runs on. A suite's fixture
// derives from StorageTest and is instantiated with DROVEK_STORAGE_SUITE: each
// of its tests then runs once per backend, on a fresh store, and is named
// after the backend. A backend joins the suite by adding its entry to
// `backends_under_test()`.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "support/postgres_store.hpp"
#include "support/redis_store.hpp"
#include "support/servers.hpp"
#include "support/sqlite_store.hpp"
#include "support/store_probe.hpp"

namespace drovek::testing {

struct BackendUnderTest {
  std::string name;
  std::function<Result<std::unique_ptr<TestStore>>()> open;
  // The server the backend needs, when it needs one: a store that cannot be
  // opened because the server is unreachable skips (fails under CI=true).
  std::function<bool()> server_reachable;
};

inline void PrintTo(const BackendUnderTest& backend, std::ostream* out) { *out << backend.name; }

inline std::vector<BackendUnderTest> backends_under_test() {
  return {
      {"SQLite", &SqliteTestStore::open, nullptr},
      {"PostgreSQL", &PostgresTestStore::open,
       [] {
         static const bool reachable = PostgresSchema().available();
         return reachable;
       }},
      {"Redis", &RedisTestStore::open,
       [] {
         static const bool reachable = RedisPrefix().available();
         return reachable;
       }},
  };
}

inline std::vector<BackendUnderTest> sql_backends_under_test() {
  auto backends = backends_under_test();
  std::erase_if(backends, [](const BackendUnderTest& backend) { return backend.name == "Redis"; });
  return backends;
}

inline std::string backend_test_name(const ::testing::TestParamInfo<BackendUnderTest>& info) {
  return info.param.name;
}

inline NewJob new_job(std::string queue = "default", std::int32_t priority = 0, std::int64_t scheduled_at = 0) {
  NewJob job;
  job.queue = std::move(queue);
  job.task_name = "task";
  job.payload = {1, 2, 3};
  job.priority = priority;
  job.scheduled_at = scheduled_at;
  job.max_retries = 3;
  job.timeout_ms = 1000;
  return job;
}

class StorageTest : public ::testing::TestWithParam<BackendUnderTest> {
 protected:
  void SetUp() override { open_fresh_store(); }
  void TearDown() override {
    if (store_) store_->check_consistency();
  }

  // Replaces the store with a new, empty one: for the cases of a table that
  // each need a store of their own.
  void open_fresh_store() {
    if (store_) store_->check_consistency();
    store_.reset();
    if (GetParam().server_reachable && !GetParam().server_reachable()) DROVEK_SERVER_UNAVAILABLE(GetParam().name);
    auto opened = GetParam().open();
    ASSERT_TRUE(opened.ok()) << GetParam().name << ": " << opened.error().to_string();
    store_ = std::move(*opened);
  }

  const StorageBackend& backend() const { return store_->backend(); }
  bool on_redis() const { return std::holds_alternative<RedisBackend>(backend()); }
  StoreProbe& probe() { return store_->probe(); }
  const TestStore& test_store() const { return *store_; }

  Job store(NewJob request) {
    auto job = storage_insert_job(backend(), std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }

  // The next due job of `queue` (of `namespace_`: a claim without one takes
  // only jobs that have none), now Running.
  Job claim(const std::string& queue, const std::optional<std::string>& namespace_ = std::nullopt) {
    auto claimed = storage_claim_next(backend(), {queue}, now_ms(), namespace_, {});
    EXPECT_TRUE(claimed.ok() && claimed->has_value()) << queue;
    return claimed.ok() && claimed->has_value() ? **claimed : Job{};
  }

  // The job, live or archived, which must be there.
  Job get(const std::string& id) {
    auto job = storage_get_job(backend(), id, std::nullopt);
    EXPECT_TRUE(job.ok() && job->has_value()) << id;
    return job.ok() && job->has_value() ? **job : Job{};
  }

  QueueStats stats(const std::string& queue) {
    auto counted = storage_stats_by_queue(backend(), queue, std::nullopt);
    EXPECT_TRUE(counted.ok()) << counted.error().to_string();
    return counted.ok() ? *counted : QueueStats{};
  }

  std::int64_t count_jobs(JobPlace place, const std::function<bool(const JobRow&)>& match) {
    const auto rows = probe().jobs(place);
    return std::count_if(rows.begin(), rows.end(), match);
  }

  bool is_live(const std::string& id) {
    return count_jobs(JobPlace::Live, [&](const JobRow& row) { return row.id == id; }) == 1;
  }

  std::vector<MetricRow> metrics_of(const std::string& job_id) {
    std::vector<MetricRow> out;
    for (MetricRow& metric : probe().metrics())
      if (metric.job_id == job_id) out.push_back(std::move(metric));
    return out;
  }

 private:
  std::unique_ptr<TestStore> store_;
};

}  // namespace drovek::testing

// First in a case that refuses one write of a step and expects the whole
// step undone. Redis cannot express it: nothing refuses a write there but a
// command that fails, and a script stopped by one keeps the writes it made
// before it.
#define DROVEK_SKIP_ON_REDIS_NO_ROLLBACK()                                                        \
  if (on_redis()) GTEST_SKIP() << "Redis cannot refuse one write of a step and undo the others"

// Runs every test of `fixture` once on each SQL backend under test: for
// what only a schema has.
#define DROVEK_SQL_STORAGE_SUITE(fixture)                                                  \
  INSTANTIATE_TEST_SUITE_P(SqlBackends, fixture,                                                   \
                           ::testing::ValuesIn(::drovek::testing::sql_backends_under_test()),     \
                           ::drovek::testing::backend_test_name)

// Runs every test of `fixture` once on each backend under test.
#define DROVEK_STORAGE_SUITE(fixture)                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, fixture,                                                      \
                           ::testing::ValuesIn(::drovek::testing::backends_under_test()),         \
                           ::drovek::testing::backend_test_name)
