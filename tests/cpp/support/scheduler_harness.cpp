/*
 * Sets up a scheduler test: SetUp opens the database and the clock, make_state builds schedulers
 * over both, and enqueue and load go through the storage operations. exec and scalar take a pooled
 * connection instead and run SQL directly, for state those operations do not offer. Everything
 * here needs SetUp to have succeeded.
 */
#include "support/scheduler_harness.hpp"

#include <utility>

#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "core/time.hpp"

namespace drovek::testing {

void SchedulerHarness::SetUp() {
  auto opened = sqlite_connect_backend(dir_.file("queue.db"), 8, true);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  sqlite_ = *opened;
  clock_ = std::make_shared<ManualClock>(drovek::now_ms());
}

std::shared_ptr<scheduler::SchedulerState> SchedulerHarness::make_state(std::vector<std::string> queues,
                                                                        scheduler::SchedulerConfig config,
                                                                        std::optional<std::string> namespace_) {
  // Every state made by one test shares clock_, so moving it once moves time for all of them.
  return scheduler::scheduler_new(storage(), std::move(queues), std::move(config), std::move(namespace_), clock_);
}

Job SchedulerHarness::enqueue(const std::string& queue, const std::string& task, std::int32_t max_retries,
                              std::int64_t scheduled_at) {
  NewJob request;
  request.queue = queue;
  request.task_name = task;
  request.max_retries = max_retries;
  request.scheduled_at = scheduled_at;
  auto stored = storage_insert_job(storage(), request);
  // ASSERT_* needs a void function, so a failure is recorded here and the test goes on with a
  // default Job.
  EXPECT_TRUE(stored.ok()) << stored.error().to_string();
  return stored.ok() ? *stored : Job{};
}

Job SchedulerHarness::load(const std::string& id) {
  auto loaded = storage_get_job(storage(), id, std::nullopt);
  // Both a storage error and an unknown id fail the test, and the caller then gets an empty Job.
  EXPECT_TRUE(loaded.ok() && loaded->has_value()) << id;
  return loaded.ok() && loaded->has_value() ? **loaded : Job{};
}

void SchedulerHarness::exec(const std::string& sql) {
  auto connection = sqlite_.pool->checkout();
  ASSERT_TRUE(connection.ok());
  auto done = (*connection)->exec(sql);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
}

// count() hands this text to std::stoll, which throws on "", so its query must yield a number.
std::string SchedulerHarness::scalar(const std::string& sql) {
  auto connection = sqlite_.pool->checkout();
  EXPECT_TRUE(connection.ok());
  std::string out;
  auto done = (*connection)->query(SqlStatement{sql, {}}, [&](const sql::Row& row) -> Status {
    if (!row.is_null(0)) out = row.text(0);
    return {};
  });
  EXPECT_TRUE(done.ok()) << done.error().to_string();
  return out;
}

}  // namespace drovek::testing
