#pragma once
// A migrated SQLite backend on a fresh file per test, with a connection of
// its own for looking at rows directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/storage/sqlite/connect.hpp"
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
                                                        [](const sql::Row& row) { return row.int64(0); });
    EXPECT_TRUE(value.ok()) << value.error().to_string();
    return value.ok() && value->has_value() ? **value : -1;
  }

  // How SQLite would run `statement`: the details of its query plan, one
  // line each.
  std::string query_plan(SqlStatement statement) {
    statement.text = "EXPLAIN QUERY PLAN " + statement.text;
    auto connection = backend_.pool->checkout();
    EXPECT_TRUE(connection.ok());
    if (!connection.ok()) return {};
    std::string plan;
    auto walked = (*connection)->query(statement, [&](const sql::Row& row) -> Status {
      plan += row.text(3) + "\n";
      return {};
    });
    EXPECT_TRUE(walked.ok()) << walked.error().to_string();
    return plan;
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

}  // namespace drovek::testing
