#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/storage/sqlite/pool.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

using namespace std::chrono_literals;

sqlite::Connection open_waiting(const std::string& path) {
  auto connection = sqlite::open_configured_connection(path);
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  return std::move(connection).value();
}

// A second writer waits for the first, whether the first is a connection of
// ours (which signals its commit) or a bare handle that, like a writer in
// another process, signals nothing and is found by polling.
TEST(SqliteBusyWait, AWriterWaitsForTheHolderOfTheWriteLock) {
  for (const bool holder_signals : {true, false}) {
    SCOPED_TRACE(holder_signals ? "holder signals its commit" : "holder is a bare handle");
    testing::TempDir dir;
    const std::string path = dir.file("busy.db");
    auto waiter = open_waiting(path);
    ASSERT_TRUE(waiter.exec("CREATE TABLE t (x INTEGER)").ok());

    auto holder = holder_signals ? open_waiting(path) : std::move(sqlite::Connection::open(path)).value();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());

    auto second = std::async(std::launch::async, [&] { return waiter.exec("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the insert did not wait for the lock";
    ASSERT_TRUE(holder.exec("COMMIT").ok());
    const auto inserted = second.get();
    EXPECT_TRUE(inserted.ok()) << inserted.error().to_string();

    auto count = waiter.query_one<std::int64_t>({"SELECT COUNT(*) FROM t", {}},
                                                [](const sql::Row& row) { return row.int64(0); });
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count->value_or(0), 2);
  }
}

// The commit hook that wakes waiters replaces SQLite's automatic checkpoint,
// so it must checkpoint in its place or the log grows without bound.
TEST(SqliteBusyWait, CommitsStillCheckpointTheLog) {
  testing::TempDir dir;
  const std::string path = dir.file("wal.db");
  auto connection = open_waiting(path);
  ASSERT_TRUE(connection.exec("CREATE TABLE t (x BLOB)").ok());
  // About three log frames per commit: 9,000 frames without checkpoints.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (zeroblob(5000))").ok());
  }
  const auto wal_bytes = std::filesystem::file_size(path + "-wal");
  EXPECT_LT(wal_bytes, 2500u * 4096u) << "the log was never checkpointed";
}

}  // namespace
}  // namespace drovek
