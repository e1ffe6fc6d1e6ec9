// Both SQL connections behind the interface the shared SQL logic uses:
// transactions commit and roll back, a unique-key violation is told apart
// from other errors, a scan stops when asked, and a job row written by the
// statement layer reads back whole through the job row reader.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/storage/job_origin.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/storage/sql/connection.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/migrations.hpp"
#include "support/postgres_schema.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

// An open connection of one kind with the core schema migrated.
class Database {
 public:
  // The fixture owns either kind through a pointer to this base, so deletion has to reach the
  // derived class for its connection and its directory or schema to be released.
  virtual ~Database() = default;
  virtual sql::Connection& connection() = 0;
  // The n-th (from 1) parameter as the dialect writes it.
  std::string param(int n) { return connection().dialect() == SqlDialect::Postgres ? "$" + std::to_string(n) : "?"; }
};

// A fresh database file in a directory of its own. The constructor cannot return an error, so a
// failed open or migration throws; SQLite needs no server, so neither counts as a reason to go
// without the test.
class SqliteDatabase final : public Database {
 public:
  SqliteDatabase() {
    auto opened = sqlite::Connection::open(dir_.file("t.db"));
    if (!opened.ok()) throw std::runtime_error(opened.error().to_string());
    connection_.emplace(std::move(*opened));
    auto migrated = migrations::migrate_sqlite(*connection_);
    if (!migrated.ok()) throw std::runtime_error(migrated.error().to_string());
  }
  sql::Connection& connection() override { return *connection_; }

 private:
  // Declared before the connection, so it is destroyed after it: members go in reverse order, and
  // the file's directory must outlast the open connection.
  testing::TempDir dir_;
  std::optional<sqlite::Connection> connection_;
};

// A schema of its own on a PostgreSQL server, which may not be there. That is why opening is a
// separate step that can say no, instead of a constructor that throws.
class PostgresDatabase final : public Database {
 public:
  // False covers an absent server, a failed connect and a failed migration alike. connection() may
  // be called only after this has returned true, since the optional is empty until then.
  bool open() {
    if (!schema_.available()) return false;
    auto opened = schema_.connect();
    if (!opened.ok()) return false;
    connection_.emplace(std::move(*opened));
    return migrations::migrate_postgres(*connection_, schema_.name()).ok();
  }
  sql::Connection& connection() override { return *connection_; }

 private:
  // Must stay above the connection, so that the connection is closed before the schema object is
  // destroyed.
  testing::PostgresSchema schema_;
  std::optional<postgres::Connection> connection_;
};

// Runs every test below once per dialect. GoogleTest builds a new fixture for each run, so each
// starts on a newly migrated database and the settings counts can be given as absolute numbers.
class SqlConnectionTest : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    if (GetParam() == SqlDialect::Sqlite) {
      db_ = std::make_unique<SqliteDatabase>();
      return;
    }
    // Held by its concrete type first, because open() is not part of the Database interface.
    auto postgres = std::make_unique<PostgresDatabase>();
    if (!postgres->open()) DROVEK_SERVER_UNAVAILABLE("PostgreSQL");
    db_ = std::move(postgres);
  }

  sql::Connection& conn() { return db_->connection(); }

  // Only the key varies, so calling this twice with one key is the way the tests provoke a
  // unique-key violation. The error is handed back untouched, for the connection to classify.
  Status insert_setting(const std::string& key) {
    const std::string text = "INSERT INTO dashboard_settings (key, value, updated_at) VALUES (" + db_->param(1) +
                             ", 'v', 0)";
    auto inserted = conn().execute({text, {key}});
    if (!inserted.ok()) return std::move(inserted).error();
    return {};
  }

  // A failed query or a missing row gives -1, which no expected count equals, so the comparison at
  // the call site fails too.
  std::int64_t settings() {
    auto count = conn().query_one<std::int64_t>({"SELECT COUNT(*) FROM dashboard_settings", {}},
                                                [](const sql::Row& row) { return row.int64(0); });
    EXPECT_TRUE(count.ok()) << count.error().to_string();
    return count.ok() ? count->value_or(-1) : -1;
  }

  std::unique_ptr<Database> db_;
};

TEST_P(SqlConnectionTest, TransactionsCommitWhatSucceededAndUndoWhatFailed) {
  ASSERT_TRUE(sql::run_transaction(conn(), sql::TxKind::Write, [&] { return insert_setting("kept"); }).ok());
  EXPECT_EQ(settings(), 1);

  // The insert goes through before the body returns its error, so a count still at 1 shows that a
  // row already written was taken back. The message checked below also shows that the body's own
  // error comes out, not one from the rollback.
  auto failed = sql::run_transaction(conn(), sql::TxKind::Write, [&]() -> Status {
    DROVEK_TRY(insert_setting("undone"));
    return CoreError::storage("body failed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "storage error: body failed");
  EXPECT_EQ(settings(), 1);

  // A transaction left open is refused instead of nested.
  ASSERT_TRUE(conn().begin(sql::TxKind::Deferred).ok());
  EXPECT_FALSE(conn().begin(sql::TxKind::Write).ok());
  (void)conn().rollback(CoreError::storage("done"));
  // The refused begin must not have spoiled the connection: once the open transaction is rolled
  // back, a new one of another kind runs and commits.
  EXPECT_TRUE(sql::run_transaction(conn(), sql::TxKind::Exclusive, [&] { return insert_setting("again"); }).ok());
  EXPECT_EQ(settings(), 2);
}

TEST_P(SqlConnectionTest, OnlyABrokenUniqueKeyCountsAsAUniqueViolation) {
  ASSERT_TRUE(insert_setting("k").ok());
  auto duplicate = insert_setting("k");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_TRUE(conn().is_unique_violation(duplicate.error())) << duplicate.error().to_string();
  // Refusals, not a store that could not answer.
  EXPECT_FALSE(duplicate.error().store_unreachable());

  // A missing table is also a refused INSERT, so this separates the broken key from a statement
  // that fails for another reason.
  auto bad = conn().execute({"INSERT INTO no_such_table VALUES (1)", {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(conn().is_unique_violation(bad.error())) << bad.error().to_string();
  EXPECT_FALSE(bad.error().store_unreachable());
  // The text reads like SQLite's own message for a broken key, but the error is of another kind.
  // Matching on the message alone would get this wrong.
  EXPECT_FALSE(conn().is_unique_violation(CoreError(ErrorKind::JobNotFound, "UNIQUE constraint failed")));
}

// PostgreSQL keeps statements prepared per session and holds BEGIN back
// until the first statement: a statement whose first run failed, one run
// after hundreds of others, and transactions that ran nothing all behave
// as plain runs do.
TEST_P(SqlConnectionTest, StatementsRunAlikeWhateverRanBefore) {
  // The same text fails twice on purpose. The second error must again name the missing table, not
  // complain about something the first attempt left behind in the session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bad = conn().execute({"INSERT INTO no_such_table VALUES (1)", {}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().to_string().find("no_such_table"), std::string::npos) << bad.error().to_string();
  }

  ASSERT_TRUE(insert_setting("first").ok());
  // The body's failure has to end the transaction as well, or the next run_transaction would be
  // refused as nested.
  auto duplicate = sql::run_transaction(conn(), sql::TxKind::Write, [&] { return insert_setting("first"); });
  ASSERT_FALSE(duplicate.ok());
  EXPECT_TRUE(conn().is_unique_violation(duplicate.error())) << duplicate.error().to_string();
  EXPECT_FALSE(conn().in_transaction());
  ASSERT_TRUE(sql::run_transaction(conn(), sql::TxKind::Write, [&] { return insert_setting("second"); }).ok());

  for (int i = 0; i < 300; ++i) {
    // The number is part of the text, not a parameter, so each pass is a new statement. The insert
    // after the loop then reuses a text that first ran before all 300.
    auto count = conn().execute({"SELECT " + std::to_string(i), {}});
    ASSERT_TRUE(count.ok()) << count.error().to_string();
  }
  ASSERT_TRUE(insert_setting("third").ok());
  EXPECT_EQ(settings(), 3);

  ASSERT_TRUE(sql::run_transaction(conn(), sql::TxKind::Write, [] { return Status{}; }).ok());
  // The connection must report an open transaction from begin() on, even where BEGIN has not yet
  // been sent because no statement followed it.
  ASSERT_TRUE(conn().begin(sql::TxKind::Write).ok());
  EXPECT_TRUE(conn().in_transaction());
  (void)conn().rollback(CoreError::storage("nothing ran"));
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(settings(), 3);
}

TEST_P(SqlConnectionTest, DeferredStatementsLandWithTheTransactionOrFailIt) {
  // Same text for every key, so two deferred calls in a row differ only in their parameter.
  const auto setting = [&](const std::string& key) {
    return SqlStatement{"INSERT INTO dashboard_settings (key, value, updated_at) VALUES (" + db_->param(1) + ", 'v', 0)",
                        {key}};
  };
  // Outside a transaction a deferred statement runs at once.
  ASSERT_TRUE(conn().execute_deferred(setting("alone")).ok());
  EXPECT_EQ(settings(), 1);

  // Deferred twice, the same statement, then read inside the transaction.
  auto read_inside = sql::run_transaction(conn(), sql::TxKind::Write, [&]() -> Result<std::int64_t> {
    DROVEK_TRY(conn().execute_deferred(setting("a")));
    DROVEK_TRY(conn().execute_deferred(setting("b")));
    // The result is the DELETE's own row count, 1, and must not be mixed up with those of the two
    // inserts deferred before it. One row before, two added and one removed leave 2.
    return conn().execute({"DELETE FROM dashboard_settings WHERE key = 'alone'", {}});
  });
  ASSERT_TRUE(read_inside.ok()) << read_inside.error().to_string();
  EXPECT_EQ(*read_inside, 1);
  EXPECT_EQ(settings(), 2);

  // One that breaks a key fails the whole transaction, at the latest at COMMIT.
  auto failed = sql::run_transaction(conn(), sql::TxKind::Write, [&]() -> Status {
    // This key is new and would be fine alone; the one after it already exists. Either the second
    // call or the commit may report the violation, so the test looks only at the outcome of the
    // whole transaction.
    DROVEK_TRY(conn().execute_deferred(setting("c")));
    return conn().execute_deferred(setting("a"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(conn().is_unique_violation(failed.error())) << failed.error().to_string();
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(settings(), 2);
  // This insert would break the key if the row deferred in the failed transaction had survived.
  ASSERT_TRUE(insert_setting("c").ok());
  EXPECT_EQ(settings(), 3);
}

TEST_P(SqlConnectionTest, AScanStopsWhereTheCallbackSays) {
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(insert_setting(key).ok());
  std::vector<std::string> seen;
  auto scanned = conn().scan({"SELECT key FROM dashboard_settings ORDER BY key", {}}, [&](const sql::Row& row) {
    seen.push_back(row.text(0));
    // True asks for the next row. The size is 1 after "a" and 2 after "b", so the second call
    // returns false and "c" must not be delivered.
    return seen.size() < 2;
  });
  ASSERT_TRUE(scanned.ok()) << scanned.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// The numbers set here all differ, so two swapped columns show up as a mismatch. The payload holds
// a zero byte and 255 to catch binary data treated as text, and the negative priority catches a
// lost sign.
TEST_P(SqlConnectionTest, AJobRowReadsBackThroughItsSelectList) {
  NewJob request;
  request.queue = "q";
  request.task_name = "t";
  request.payload = {0, 1, 255};
  request.priority = -3;
  request.max_retries = 4;
  request.timeout_ms = 9000;
  request.scheduled_at = 1234;
  request.unique_key = "u";
  request.metadata = R"({"m":1})";
  request.expires_at = 99;
  request.result_ttl_ms = 5;
  request.namespace_ = "ns";
  request.depends_on = {"other"};
  Job job = job_new(std::move(request));
  job.cancel_requested = true;
  job.notes = "n";
  const SqlDialect dialect = conn().dialect();
  ASSERT_TRUE(conn().execute(sql::insert_jobs(dialect, job, topic_fields_from_notes(job.notes))).ok());

  auto whole = conn().query_one<Job>(sql::select_jobs_by_id(dialect, job.id), sql::job_from_row);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  ASSERT_TRUE(whole->has_value());
  // Compares whole jobs, so a field that the insert, the select list or the reader drops fails
  // here, provided the job gave it a value unlike its default.
  EXPECT_EQ(**whole, job);

  // A finished job keeps its result and progress in the archive, which keeps
  // no dependency flag or debounce key.
  job.status = JobStatus::Complete;
  job.completed_at = 5678;
  job.result = Bytes{7};
  job.progress = 50;
  ASSERT_TRUE(conn().execute(sql::insert_archived_jobs(dialect, job)).ok());
  auto archived = conn().query_one<Job>(sql::select_archived_jobs_by_id(dialect, job.id), sql::archived_job_from_row);
  ASSERT_TRUE(archived.ok() && archived->has_value());
  Job expected = job;
  expected.has_deps = false;
  expected.debounce_key = std::nullopt;
  EXPECT_EQ(**archived, expected);
}

// The lambda's text becomes the end of each test's name. GoogleTest needs these to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Connections, SqlConnectionTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const ::testing::TestParamInfo<SqlDialect>& info) {
                           return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace drovek
