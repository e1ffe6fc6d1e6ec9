#pragma once
// A scheduler over a real SQLite file in a temporary directory, with a
// clock the test moves by hand (its wall time starts at the real now, as
// storage stamps its own rows with the real clock).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/scheduler/state.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "core/time.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SchedulerHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite_connect_backend(dir_.file("queue.db"), 8, true);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    sqlite_ = *opened;
    clock_ = std::make_shared<ManualClock>(drovek::now_ms());
  }

  std::shared_ptr<scheduler::SchedulerState> make_state(std::vector<std::string> queues,
                                                        scheduler::SchedulerConfig config = {}) {
    return scheduler::scheduler_new(storage(), std::move(queues), std::move(config), std::nullopt, clock_);
  }

  StorageBackend storage() const { return StorageBackend{sqlite_}; }

  Job enqueue(const std::string& queue, const std::string& task, std::int32_t max_retries = 3,
              std::int64_t scheduled_at = 0) {
    NewJob request;
    request.queue = queue;
    request.task_name = task;
    request.max_retries = max_retries;
    request.scheduled_at = scheduled_at;
    auto stored = storage_insert_job(storage(), request);
    EXPECT_TRUE(stored.ok()) << stored.error().to_string();
    return stored.ok() ? *stored : Job{};
  }

  Job load(const std::string& id) {
    auto loaded = storage_get_job(storage(), id, std::nullopt);
    EXPECT_TRUE(loaded.ok() && loaded->has_value()) << id;
    return loaded.ok() && loaded->has_value() ? **loaded : Job{};
  }

  void exec(const std::string& sql) {
    auto connection = sqlite_.pool->checkout();
    ASSERT_TRUE(connection.ok());
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  // The first column of the first row, as text ("" for none or NULL).
  std::string scalar(const std::string& sql) {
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

  std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }

  TempDir dir_;
  SqliteBackend sqlite_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace drovek::testing
