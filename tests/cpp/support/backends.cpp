/*
 * Lists the storage backends as test parameters and gives the storage fixture its working parts.
 * An entry pairs a name with a function that opens a store and, for a backend behind a server, a
 * check that the server answers. Setup opens a store through the current entry; the helpers then
 * go through the storage calls or the store's probe, and consistency is checked when a store is
 * given up.
 */
#include "support/backends.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "support/postgres_schema.hpp"
#include "support/postgres_store.hpp"
#include "support/redis_prefix.hpp"
#include "support/redis_store.hpp"
#include "support/servers.hpp"
#include "support/sqlite_store.hpp"

namespace drovek::testing {

std::vector<BackendUnderTest> backends_under_test() {
  return {
      {"SQLite", &SqliteTestStore::open, nullptr},
      {"PostgreSQL", &PostgresTestStore::open,
       [] {
         // The static keeps the first answer for the life of the process, so later tests do not
         // probe the server again.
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

std::vector<BackendUnderTest> sql_backends_under_test() {
  auto backends = backends_under_test();
  // Selection goes by the exact name, so renaming the Redis entry above without this string would
  // let it into the SQL suites.
  std::erase_if(backends, [](const BackendUnderTest& backend) { return backend.name == "Redis"; });
  return backends;
}

std::string backend_test_name(const ::testing::TestParamInfo<BackendUnderTest>& info) { return info.param.name; }

NewJob new_job(std::string queue, std::int32_t priority, std::int64_t scheduled_at) {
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

void StorageTest::TearDown() {
  if (store_) store_->check_consistency();
}

void StorageTest::open_fresh_store() {
  // TearDown sees only the last store, so one that is being replaced has to be checked here.
  if (store_) store_->check_consistency();
  store_.reset();
  // SQLite's entry holds an empty function, and calling that would throw, hence the test for it
  // first.
  if (GetParam().server_reachable && !GetParam().server_reachable()) DROVEK_SERVER_UNAVAILABLE(GetParam().name);
  auto opened = GetParam().open();
  ASSERT_TRUE(opened.ok()) << GetParam().name << ": " << opened.error().to_string();
  store_ = std::move(*opened);
}

WriteRefusals& StorageTest::refusals() {
  WriteRefusals* refusals = store_->refusals();
  // gtest fails the case on the exception, as it would on an assertion.
  if (refusals == nullptr) throw std::logic_error(GetParam().name + " cannot refuse one write of a step");
  return *refusals;
}

Job StorageTest::store(NewJob request) {
  auto job = storage_insert_job(backend(), std::move(request));
  // The message is evaluated only when the expectation fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(job.ok()) << job.error().to_string();
  return job.ok() ? *job : Job{};
}

Job StorageTest::claim(const std::string& queue, const std::optional<std::string>& namespace_) {
  auto claimed = storage_claim_next(backend(), {queue}, now_ms(), namespace_, {});
  EXPECT_TRUE(claimed.ok() && claimed->has_value()) << queue;
  // The first dereference opens the result, the second the optional job inside it; a failed claim
  // yields a default Job and the test runs on.
  return claimed.ok() && claimed->has_value() ? **claimed : Job{};
}

Job StorageTest::get(const std::string& id) {
  auto job = storage_get_job(backend(), id, std::nullopt);
  EXPECT_TRUE(job.ok() && job->has_value()) << id;
  return job.ok() && job->has_value() ? **job : Job{};
}

QueueStats StorageTest::stats(const std::string& queue) {
  auto counted = storage_stats_by_queue(backend(), queue, std::nullopt);
  EXPECT_TRUE(counted.ok()) << counted.error().to_string();
  return counted.ok() ? *counted : QueueStats{};
}

std::int64_t StorageTest::count_jobs(JobPlace place, const std::function<bool(const JobRow&)>& match) {
  const auto rows = probe().jobs(place);
  return std::count_if(rows.begin(), rows.end(), match);
}

bool StorageTest::is_live(const std::string& id) {
  // Exactly one row must match: with none, or with two of the same id, the answer is false.
  return count_jobs(JobPlace::Live, [&](const JobRow& row) { return row.id == id; }) == 1;
}

std::vector<MetricRow> StorageTest::metrics_of(const std::string& job_id) {
  std::vector<MetricRow> out;
  for (MetricRow& metric : probe().metrics())
    if (metric.job_id == job_id) out.push_back(std::move(metric));
  return out;
}

}  // namespace drovek::testing
