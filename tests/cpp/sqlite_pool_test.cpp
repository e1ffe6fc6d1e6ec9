/*
 * Tests the SQLite connection pool and the opening and migrating of a database file. The fixture
 * tests use the shared, already migrated backend or open a second one in a temporary directory
 * when they need a fresh file or a smaller pool. The plain SqlitePool tests open pools directly
 * and watch locks and file sizes from outside, waiting for work that happens on another thread;
 * they poll up to a deadline where the moment of that work isn't fixed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/storage/migrations/migration.hpp"
#include "core/storage/sql/connection.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::SqliteBackendTest;

// All eight leases are held at once, which forces eight different connections; giving each back
// before the next checkout could test the same one eight times. The checks run per connection
// because synchronous and journal_size_limit are settings of a connection, whereas WAL mode is
// stored in the file.
TEST_F(SqliteBackendTest, EveryPooledConnectionIsConfigured) {
  std::vector<sqlite::Pool::Lease> leases;
  for (int i = 0; i < 8; ++i) {
    auto lease = backend_.pool->checkout();
    ASSERT_TRUE(lease.ok()) << lease.error().to_string();
    leases.push_back(std::move(lease).value());
  }
  for (auto& lease : leases) {
    // A failed read gives an empty string, which matches none of the expected values, so the
    // comparison fails too.
    const auto read = [&](const char* pragma) {
      auto row = lease->query_one<std::string>(SqlStatement{pragma, {}},
                                               [](const sql::Row& r) { return r.text(0); });
      EXPECT_TRUE(row.ok());
      return row.ok() && row->has_value() ? **row : std::string();
    };
    EXPECT_EQ(read("PRAGMA journal_mode"), "wal");
    // 16777216 bytes is 16 MiB.
    EXPECT_EQ(read("PRAGMA journal_size_limit"), "16777216");
    EXPECT_EQ(read("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_TRUE(lease->waits_for_other_writers());
  }
}

// The pool here holds two connections, so it is the third checkout that waits 200 ms and fails.
// Both earlier leases must stay in scope until then, or a connection would come free.
TEST_F(SqliteBackendTest, ANinthCheckoutTimesOutWithThePoolText) {
  testing::TempDir dir;
  sqlite::PoolOptions options;
  options.checkout_timeout = std::chrono::milliseconds(200);
  auto backend = sqlite_connect_backend(dir.file("small.db"), 2, false, options);
  ASSERT_TRUE(backend.ok());
  auto first = backend->pool->checkout();
  auto second = backend->pool->checkout();
  ASSERT_TRUE(first.ok() && second.ok());
  auto third = backend->pool->checkout();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().to_string(), "connection pool error: timed out waiting for connection");
  // A worker waits a pool without a connection out, as any unreachable store.
  EXPECT_TRUE(third.error().store_unreachable());
}

TEST_F(SqliteBackendTest, MigrateIsIdempotentAndSweepsFinishedJobs) {
  auto migrated = sqlite_is_migrated(backend_);
  ASSERT_TRUE(migrated.ok());
  EXPECT_TRUE(*migrated);
  // Both jobs are in a finished status, but only the first has a completed_at. The sweep moves
  // that one to the archive and leaves the row with NULL in jobs.
  exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
       "max_retries, timeout_ms, cancel_requested, has_deps, completed_at) VALUES "
       "('done', 'q', 't', x'', 2, 0, 1, 1, 0, 0, 0, 0, 0, 5), "
       "('no-completion', 'q', 't', x'', 4, 0, 1, 1, 0, 0, 0, 0, 0, NULL)");
  auto again = sqlite_migrate(backend_);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->archived_jobs, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE id = 'done'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE id = 'no-completion'"), 1);
  // The first sweep has already moved the one eligible job, so this run finds nothing to apply and
  // nothing to archive.
  auto third = sqlite_migrate(backend_);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->applied.empty());
  EXPECT_EQ(third->archived_jobs, 0u);
}

TEST_F(SqliteBackendTest, AFreshFileIsNotMigratedUntilMigrate) {
  testing::TempDir dir;
  // The last argument decides whether opening also migrates. With false the schema is missing
  // until sqlite_migrate runs, which then has to apply the full list of core migrations.
  auto backend = sqlite_connect_backend(dir.file("fresh.db"), 8, false);
  ASSERT_TRUE(backend.ok());
  EXPECT_FALSE(*sqlite_is_migrated(*backend));
  auto report = sqlite_migrate(*backend);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->applied.size(), migrations::core_migrations().size());
  EXPECT_TRUE(*sqlite_is_migrated(*backend));
}

// The first open migrates, the second does not. The second can therefore see the schema only if
// the URL, without its scheme and query part, led to the same file as the plain path.
TEST_F(SqliteBackendTest, ASqliteUrlOpensTheFileItNames) {
  testing::TempDir dir;
  const std::string path = dir.file("by-url.db");
  auto backend = sqlite_connect_backend("sqlite://" + path + "?mode=rwc", 2, true);
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  EXPECT_TRUE(*sqlite_is_migrated(*backend));
  // The URL's file is the one on disk, and it holds the schema.
  auto direct = sqlite_connect_backend(path, 1, false);
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(*sqlite_is_migrated(*direct));
}

TEST_F(SqliteBackendTest, AFailingTransactionLeavesNothingBehind) {
  auto lease = backend_.pool->checkout();
  ASSERT_TRUE(lease.ok());
  // The first insert succeeds and the second names a table that doesn't exist, so there is real
  // work to roll back. The error returned must be the one from the failing statement.
  Status outcome = sql::run_transaction(**lease, sql::TxKind::Write, [&]() -> Status {
    DROVEK_TRY((*lease)->exec("INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('k', 'v', 1)"));
    return (*lease)->exec("INSERT INTO no_such_table VALUES (1)");
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().to_string().find("no_such_table"), std::string::npos);
  // A value of 1 means no transaction is open. Otherwise the connection would go back to the pool
  // still inside one, and its next user would inherit it.
  EXPECT_EQ(sqlite3_get_autocommit((*lease)->raw()), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dashboard_settings"), 0);
}

// Opening waits out another process that holds the file locked, as one
// switching a new file to WAL does: the one failure that passes by itself.
// (Every other failure comes back at once: see test_queue_construction.py.)
TEST(SqlitePool, OpeningWaitsForAProcessThatHoldsTheFileLocked) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const std::string path = dir.file("locked.db");
  auto holder = sqlite::Connection::open(path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());
  // The launch policy matters: a deferred task would not start until get(), and wait_for would
  // then report deferred instead of timeout.
  auto opening = std::async(std::launch::async, [&] { return sqlite::Pool::open(path); });
  EXPECT_EQ(opening.wait_for(300ms), std::future_status::timeout) << "the file was not locked";
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  auto pool = opening.get();
  EXPECT_TRUE(pool.ok()) << pool.error().to_string();
}

// An idle store gives its log's space back: without it the log kept its
// largest size for good, and on a small volume that space is what the next
// write needs. A reader elsewhere still inside the log only postpones it.
TEST(SqlitePool, AnIdleStoreEmptiesItsLogOnceNoReaderIsInsideIt) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const std::string path = dir.file("idle.db");
  // SQLite keeps the write-ahead log beside the database under the same name plus -wal. A log that
  // doesn't exist counts as empty.
  const auto log_bytes = [&] {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path + "-wal", missing);
    return missing ? 0 : size;
  };
  auto pool = sqlite::Pool::open(path);
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  auto reader = sqlite::Connection::open(path);
  ASSERT_TRUE(reader.ok());
  {
    // The scope gives the writer back before the wait, so the store can become idle. Inside it the
    // order counts: the table must exist before the reader selects from it, and the reader must
    // start before the insert. BEGIN alone takes no snapshot in SQLite; the SELECT does.
    auto writer = (*pool)->checkout_writer();
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->exec("CREATE TABLE t (x BLOB)").ok());
    // Another process's reader, from before the write on.
    ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM t").ok());
    ASSERT_TRUE((*writer)->exec("INSERT INTO t VALUES (zeroblob(100000))").ok());
  }
  // Three times the default idle delay leaves room for an attempt to empty the log while the
  // reader still blocks it.
  std::this_thread::sleep_for(3 * sqlite::PoolOptions{}.idle_checkpoint_after);
  EXPECT_GT(log_bytes(), 0u) << "the log was emptied under a reader still inside it";

  ASSERT_TRUE(reader->exec("COMMIT").ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log_bytes() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_bytes(), 0u);
  // With the log at zero bytes, the row can come only from the database file.
  auto count = (*pool)->checkout();
  ASSERT_TRUE(count.ok());
  auto rows = (*count)->query_one<std::int64_t>({"SELECT COUNT(*) FROM t", {}},
                                                [](const sql::Row& row) { return row.int64(0); });
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->value_or(0), 1) << "the write went to the database file before the log was emptied";
}

// The pool's own thread copies a long log back into the database file, on a
// connection of its own: the writer, held throughout, never pays for it.
TEST(SqlitePool, ALongLogIsCopiedBackBesideTheWriter) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const std::string path = dir.file("copy.db");
  auto pool = sqlite::Pool::open(path);
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  auto writer = (*pool)->checkout_writer();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->exec("CREATE TABLE t (x BLOB)").ok());
  // Each insert commits by itself, together 600 × 3000 = 1,800,000 bytes, well above the 1,024,000
  // the loop below waits for. In WAL mode commits go to the log, so the database file grows only
  // when the log is copied back.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE((*writer)->exec("INSERT INTO t VALUES (zeroblob(3000))").ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(path) < 1000u * 1024u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(std::filesystem::file_size(path), 1000u * 1024u) << "the log was never copied back";
}

}  // namespace
}  // namespace drovek
