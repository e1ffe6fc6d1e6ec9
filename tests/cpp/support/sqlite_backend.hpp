#pragma once
// A migrated SQLite backend on a fresh file per test, with a connection of
// its own for looking at rows directly.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/sqlite/connect.hpp"
#include "core/time.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SqliteBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite_connect_backend(dir_.file("queue.db"), 8, true);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    backend_ = std::move(opened).value();
  }

  // The first column of the first row of `sql`, as an integer.
  std::int64_t scalar(const std::string& sql) {
    auto connection = backend_.pool->checkout();
    EXPECT_TRUE(connection.ok());
    auto value = (*connection)->query_one<std::int64_t>(SqlStatement{sql, {}},
                                                        [](const sqlite::Row& row) { return row.int64(0); });
    EXPECT_TRUE(value.ok()) << value.error().to_string();
    return value.ok() && value->has_value() ? **value : -1;
  }

  void exec(const std::string& sql) {
    auto connection = backend_.pool->checkout();
    ASSERT_TRUE(connection.ok());
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  TempDir dir_;
  SqliteBackend backend_;
};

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

}  // namespace drovek::testing
