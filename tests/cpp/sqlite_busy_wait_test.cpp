#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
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

// A connection that hands its routine checkpoints off leaves the copying to
// whoever took it, and copies itself when nobody can.
TEST(SqliteBusyWait, RoutineCheckpointsGoWhereTheyAreHandedOff) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the hand-off is taken" : "the hand-off is refused");
    testing::TempDir dir;
    const std::string path = dir.file("handoff.db");
    auto connection = open_waiting(path);
    int requests = 0;
    connection.hand_off_checkpoints([&] {
      ++requests;
      return taken;
    });
    ASSERT_TRUE(connection.exec("CREATE TABLE t (x BLOB)").ok());
    // Two frames a commit: past the first checkpoint's threshold, short of
    // the second's and of the cap.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (zeroblob(3000))").ok());
    EXPECT_EQ(requests, 1);
    const auto copied = std::filesystem::file_size(path);
    if (taken) {
      EXPECT_LT(copied, 100u * 1024u) << "the commit copied the log itself";
    } else {
      EXPECT_GT(copied, 1000u * 1024u) << "nobody copied the log";
    }
  }
}

// Worker processes polling one file keep some reader inside the log at every
// moment, and a log that only ever sees passive checkpoints then never
// starts over: it grew by the megabyte for as long as the load lasted.
TEST(SqliteBusyWait, OverlappingReadersDoNotKeepTheLogFromStartingOver) {
  testing::TempDir dir;
  const std::string path = dir.file("pinned.db");
  auto writer = open_waiting(path);
  ASSERT_TRUE(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x BLOB);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                          "INSERT INTO t SELECT i, zeroblob(3000) FROM n")
                  .ok());

  std::atomic<bool> writing{true};
  std::thread readers([&] {
    // Two readers take turns, each starting before the other ends.
    sqlite::Connection turns[] = {open_waiting(path), open_waiting(path)};
    for (auto& reader : turns) ASSERT_TRUE(reader.exec("BEGIN; SELECT COUNT(*) FROM t").ok());
    for (int turn = 0; writing.load(); ++turn) {
      auto& reader = turns[turn % 2];
      ASSERT_TRUE(reader.exec("COMMIT; BEGIN; SELECT COUNT(*) FROM t").ok());
      std::this_thread::sleep_for(500us);
    }
    for (auto& reader : turns) ASSERT_TRUE(reader.exec("COMMIT").ok());
  });

  // One or two frames a commit: about four times the cap in all.
  std::uintmax_t longest = 0;
  for (int i = 0; i < 4 * sqlite::kLogFramesCap; ++i) {
    ASSERT_TRUE(writer.exec("UPDATE t SET x = randomblob(3000) WHERE id = " + std::to_string(1 + i % 100)).ok());
    longest = std::max(longest, std::filesystem::file_size(path + "-wal"));
  }
  writing = false;
  readers.join();
  // The cap, and room for two more tries a checkpoint's distance apart (a
  // reader descheduled inside the log outlasts a try's short wait); the log
  // that never starts over reaches four times the cap.
  EXPECT_LE(longest, 32u + (sqlite::kLogFramesCap + 2000u) * (4096u + 24u)) << "the log never started over";
}

}  // namespace
}  // namespace drovek
