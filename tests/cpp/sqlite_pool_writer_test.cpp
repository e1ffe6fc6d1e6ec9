#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/storage/sqlite/pool.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<sqlite::Pool> open_pool(const std::string& path, std::uint32_t size,
                                        std::chrono::milliseconds timeout = 2000ms,
                                        std::chrono::milliseconds lifetime = 1'800'000ms) {
  sqlite::PoolOptions options;
  options.max_size = size;
  options.checkout_timeout = timeout;
  options.max_lifetime = lifetime;
  auto pool = sqlite::Pool::open(path, options);
  EXPECT_TRUE(pool.ok()) << pool.error().to_string();
  return std::move(pool).value();
}

// Writes keep one connection (and its pages) from one write to the next,
// while readers are handed the others.
TEST(SqlitePoolWriter, WritesShareOneConnectionThatReadersLeaveAlone) {
  testing::TempDir dir;
  auto pool = open_pool(dir.file("w.db"), 3);
  sqlite3* writer = nullptr;
  {
    auto lease = pool->checkout_writer();
    ASSERT_TRUE(lease.ok());
    writer = lease.value()->raw();
  }
  for (int i = 0; i < 3; ++i) {
    auto reader = pool->checkout();
    ASSERT_TRUE(reader.ok());
    EXPECT_NE(reader.value()->raw(), writer) << "an idle reader connection was passed over for the writer";
    auto again = pool->checkout_writer();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->raw(), writer);
  }
  // With every other connection out, a reader gets the writer rather than a
  // time-out; the pool never holds more than its size.
  std::vector<sqlite::Pool::Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->checkout();
    ASSERT_TRUE(lease.ok()) << "checkout " << i;
    held.push_back(std::move(lease).value());
  }
  EXPECT_EQ(held.back()->raw(), writer);
}

TEST(SqlitePoolWriter, ASecondWriterWaitsForTheFirstAndTimesOutWithThePoolText) {
  testing::TempDir dir;
  // Long enough that the waiter below is still waiting when the first
  // writer is given back, also on a loaded machine.
  auto pool = open_pool(dir.file("w.db"), 4, 1000ms);
  auto first = pool->checkout_writer();
  ASSERT_TRUE(first.ok());
  auto timed_out = pool->checkout_writer();
  ASSERT_FALSE(timed_out.ok()) << "two writers were out at once";
  EXPECT_EQ(timed_out.error().to_string(), "connection pool error: timed out waiting for connection");

  auto waiting = std::async(std::launch::async, [&] { return pool->checkout_writer().ok(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  { auto released = std::move(first).value(); }
  EXPECT_TRUE(waiting.get());
}

// A writer past its lifetime is closed and another connection takes its
// place, without the pool growing past its size.
TEST(SqlitePoolWriter, ARetiredWriterIsReplaced) {
  testing::TempDir dir;
  auto pool = open_pool(dir.file("w.db"), 2, 500ms, 30ms);
  {
    auto lease = pool->checkout_writer();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(lease.value()->exec("CREATE TABLE t (x INTEGER)").ok());
  }
  std::this_thread::sleep_for(60ms);
  for (int i = 0; i < 3; ++i) {
    auto writer = pool->checkout_writer();
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    EXPECT_TRUE(writer.value()->exec("INSERT INTO t VALUES (1)").ok());
    auto reader = pool->checkout();
    ASSERT_TRUE(reader.ok()) << "the replacement pushed the pool past its size";
    auto third = pool->checkout();
    EXPECT_FALSE(third.ok());
  }
}

}  // namespace
}  // namespace drovek
