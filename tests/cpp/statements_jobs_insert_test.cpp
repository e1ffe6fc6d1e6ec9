// Job rows written and read back on a migrated database of each dialect:
// batches in chunks with a failing row undoing only its own chunk and every
// row keeping its own values, absent values taking their column defaults,
// and the retention arithmetic on a "keep forever" time-to-live.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "support/migrate_database.hpp"
#include "support/statement_runner.hpp"

namespace drovek {
namespace {

namespace s = schema;
using namespace sql;
using testing::SqlTestDatabase;

Job make_job(std::string id) {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "task";
  job.payload = {1, 2, 3};
  job.created_at = 1000;
  job.scheduled_at = 1000;
  job.max_retries = 3;
  job.timeout_ms = 5000;
  return job;
}

std::vector<std::string> stored_ids(SqlTestDatabase& db) {
  auto ids = db.column("SELECT id FROM jobs ORDER BY id");
  EXPECT_TRUE(ids.ok()) << ids.error().to_string();
  return ids.ok() ? *ids : std::vector<std::string>{};
}

std::vector<std::string> ids_of(const std::vector<Job>& jobs, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(jobs[i].id);
  return out;
}

class StatementsJobInsert : public ::testing::TestWithParam<SqlDialect> {};

TEST_P(StatementsJobInsert, BatchGoesInChunksAndABadRowStoresNothingOfItsChunk) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();

  std::vector<Job> jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(make_job("job-" + std::to_string(1000 + i)));
  // Rows with different absent values name different columns on SQLite,
  // where each run of rows naming the same columns is one statement, split
  // where it would pass 999 binds (a job row binds over 20 values).
  jobs[1].unique_key = "k1";
  jobs[52].namespace_ = "ns";
  std::vector<JobInsert> rows;
  for (const auto& job : jobs) rows.push_back({job, {}});

  const auto chunks = insert_jobs_batch(d, rows);
  ASSERT_EQ(chunks.size(), 3u);
  const std::vector<std::size_t> statements_per_chunk =
      d == SqlDialect::Postgres ? std::vector<std::size_t>{1, 1, 1} : std::vector<std::size_t>{4, 4, 1};
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].statements.size(), statements_per_chunk[i]);

  // The second chunk meets a row already stored under one of its ids, at
  // its 26th job: nothing of that chunk may stay, the first chunk stays.
  auto clash = make_job(jobs[75].id);
  ASSERT_TRUE(testing::execute(db, insert_jobs(d, clash, {})).ok());
  if (d == SqlDialect::Sqlite) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  }
  auto first = testing::run_batch(db, chunks[0]);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, 50);
  auto second = testing::run_batch(db, chunks[1]);
  ASSERT_FALSE(second.ok());
  auto expected = ids_of(jobs, 0, 50);
  expected.push_back(clash.id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored_ids(db), expected);
  if (d == SqlDialect::Sqlite) {
    ASSERT_TRUE(db.exec("ROLLBACK").ok());
  }

  // Without the clash all three chunks go in.
  ASSERT_TRUE(db.exec("DELETE FROM jobs").ok());
  for (const auto& chunk : chunks) {
    auto inserted = testing::run_batch(db, chunk);
    ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  }
  EXPECT_EQ(stored_ids(db), ids_of(jobs, 0, 120));
}

TEST_P(StatementsJobInsert, EveryRowOfABatchStoresItsOwnValues) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();

  // Two chunks; every seventh job names a column the others leave out, so
  // SQLite's statements hold runs of one, six and more rows.
  std::vector<Job> jobs;
  SqlTestDatabase::Rows expected;
  for (int i = 0; i < 60; ++i) {
    Job job = make_job("job-" + std::to_string(1000 + i));
    job.queue = "q" + std::to_string(i % 3);
    job.payload = Bytes(static_cast<std::size_t>(i % 4), static_cast<std::uint8_t>(i));
    job.priority = i - 30;
    job.scheduled_at = 2000 + i;
    if (i % 7 == 0) job.metadata = "m" + std::to_string(i);
    std::string hex;
    for (std::uint8_t byte : job.payload) hex += fmt::format("{:02x}", byte);
    expected.push_back({job.id, job.queue, hex, std::to_string(job.priority), std::to_string(job.scheduled_at),
                        job.metadata.value_or("NULL")});
    jobs.push_back(std::move(job));
  }
  std::vector<JobInsert> rows;
  for (const auto& job : jobs) rows.push_back({job, {}});
  for (const auto& chunk : insert_jobs_batch(d, rows)) {
    auto inserted = testing::run_batch(db, chunk);
    ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  }

  const std::string payload_hex = d == SqlDialect::Postgres ? "encode(payload, 'hex')" : "lower(hex(payload))";
  auto stored = db.rows("SELECT id, queue, " + payload_hex + ", priority, scheduled_at, metadata FROM jobs ORDER BY id");
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(*stored, expected);
}

TEST_P(StatementsJobInsert, RowsReadBackWithDefaultsForAbsentValuesAndNoRunState) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();

  Job full = make_job("full");
  full.unique_key = "uk";
  full.metadata = R"({"m":1})";
  full.notes = R"({"topic":"t","subscription":"s"})";
  full.cancel_requested = true;
  full.expires_at = 9000;
  full.result_ttl_ms = 60000;
  full.namespace_ = "ns";
  full.has_deps = true;
  full.debounce_key = "db";
  // A new row never takes over run state, whatever the Job holds.
  full.started_at = 5;
  full.completed_at = 6;
  full.result = Bytes{9};
  full.error = "boom";
  full.progress = 50;
  const Job bare = make_job("bare");

  ASSERT_TRUE(testing::execute(db, insert_jobs(d, full, TopicFields{"t", "s"})).ok());
  ASSERT_TRUE(testing::execute(db, insert_jobs(d, bare, {})).ok());
  ASSERT_TRUE(testing::execute(db, insert_job_dependencies(d, "dep-1", "full", "bare")).ok());

  const std::string yes = d == SqlDialect::Postgres ? "t" : "1";
  const std::string no = d == SqlDialect::Postgres ? "f" : "0";
  // id, status, cancel_requested, started_at, completed_at, result, error,
  // progress, has_deps, result_ttl_ms, topic, subscription_name, debounce_key
  auto rows = db.rows(
      "SELECT id, status, cancel_requested, started_at, completed_at, result, error, progress, has_deps, "
      "result_ttl_ms, topic, subscription_name, debounce_key FROM jobs ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(*rows, (SqlTestDatabase::Rows{
                       {"bare", "0", "0", "NULL", "NULL", "NULL", "NULL", "NULL", no, "NULL", "NULL", "NULL", "NULL"},
                       {"full", "0", "1", "NULL", "NULL", "NULL", "NULL", "NULL", yes, "60000", "t", "s", "db"}}));

  auto by_id = testing::query(db, select_jobs_by_id(d, "full"));
  ASSERT_TRUE(by_id.ok()) << by_id.error().to_string();
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ(by_id->at(0).size(), 25u);
  EXPECT_EQ(by_id->at(0).at(15), "uk");  // unique_key, in Job order
  auto deps = testing::query_column(db, select_job_dependencies_by_job(d, "full"));
  ASSERT_TRUE(deps.ok()) << deps.error().to_string();
  EXPECT_EQ(*deps, std::vector<std::string>{"bare"});
}

TEST_P(StatementsJobInsert, KeepForeverTimeToLiveDoesNotOverflowRetentionArithmetic) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();

  Job finished = make_job("forever");
  finished.status = JobStatus::Complete;
  finished.completed_at = std::numeric_limits<std::int64_t>::max() / 2;
  finished.result_ttl_ms = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(testing::execute(db, insert_archived_jobs(d, finished)).ok());

  namespace a = s::archived_jobs;
  auto due = testing::query_column(db, Select(a::table)
                                           .column(a::id)
                                           .where(is_not_null(a::result_ttl_ms))
                                           .where(lt(sum(a::completed_at, a::result_ttl_ms), 1000))
                                           .render(d));
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  EXPECT_TRUE(due->empty());
  auto ttl = db.column("SELECT result_ttl_ms FROM archived_jobs");
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->at(0), std::to_string(kMaxResultTtlMs));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementsJobInsert, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace drovek
