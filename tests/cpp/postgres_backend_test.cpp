// Opening the PostgreSQL backend: what is refused before the network is
// touched, what opening without migrating leaves alone, a session the
// server ends or keeps read-only, the search path every checkout puts
// right, and the bound on every connection's lock waits, which migrations go
// without.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/postgres/connect.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/claims.hpp"
#include "support/postgres_schema.hpp"

namespace drovek {
namespace {

// Nothing listens on port 1: a name that passes the check fails to connect.
constexpr const char* kNowhere = "postgresql://postgres@127.0.0.1:1/test";

postgres::PoolOptions quick() {
  postgres::PoolOptions options;
  options.checkout_timeout = std::chrono::milliseconds(200);
  return options;
}

// Lock waits bounded far below what the tests hold their locks for.
postgres::PoolOptions impatient() {
  postgres::PoolOptions options;
  options.lock_timeout = std::chrono::milliseconds(200);
  return options;
}

Result<std::string> text(postgres::Connection& connection, const std::string& sql) {
  DROVEK_TRY_ASSIGN(auto value, connection.query_one<std::string>(SqlStatement{sql, {}},
                                                                  [](const sql::Row& row) { return row.text(0); }));
  return value.value_or("");
}

Result<std::int64_t> count(postgres::Connection& connection, const std::string& sql) {
  DROVEK_TRY_ASSIGN(auto n, connection.query_one<std::int64_t>(SqlStatement{sql, {}},
                                                              [](const sql::Row& row) { return row.int64(0); }));
  return n.value_or(-1);
}

TEST(PostgresBackend, SchemaNamesAreCheckedBeforeAnyConnection) {
  const auto invalid = [](const std::string& name) {
    return "config error: Invalid schema name '" + name +
           "': only alphanumeric characters and underscores are allowed";
  };
  // PostgreSQL keeps 63 bytes of a name: a longer one is refused whole
  // rather than cut to the name of another schema.
  const auto too_long = [](const std::string& name) {
    return "config error: Schema name '" + name.substr(0, 63) + "...' is " + std::to_string(name.size()) +
           " bytes long: PostgreSQL keeps at most 63 bytes of a name and would cut it, so it could name another "
           "queue's schema";
  };
  const std::string longest(63, 's');
  const struct {
    std::string schema;
    std::string error;  // empty: the name passes, and connecting is what fails
  } cases[] = {
      {"", "config error: Schema name cannot be empty"},
      {"bad-name", invalid("bad-name")},
      {"with space", invalid("with space")},
      {"caf\xc3\xa9", invalid("caf\xc3\xa9")},
      {"x\";DROP", invalid("x\";DROP")},
      {"queue_2", ""},
      {longest, ""},
      {longest + "t", too_long(longest + "t")},
      {std::string(10'000, 'q'), too_long(std::string(10'000, 'q'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto opened = postgres_connect_backend(kNowhere, 1, c.schema, true, quick());
    ASSERT_FALSE(opened.ok());
    if (c.error.empty()) {
      // The connection's own refusal, at its first try, not the pool's wait.
      EXPECT_EQ(opened.error().kind(), ErrorKind::Storage) << opened.error().to_string();
      EXPECT_TRUE(opened.error().to_string().starts_with("storage error: error connecting to PostgreSQL: "));
      EXPECT_TRUE(opened.error().store_unreachable());
    } else {
      EXPECT_EQ(opened.error().kind(), ErrorKind::Config);
      EXPECT_EQ(opened.error().to_string(), c.error);
    }
  }
}

TEST(PostgresBackend, OpeningWithoutMigratingWritesNothing) {
  auto admin = postgres::Connection::connect(testing::postgres_url());
  if (!admin.ok()) DROVEK_SERVER_UNAVAILABLE("PostgreSQL");
  const std::string schema = "drovek_unmigrated_" + uuid_v7().substr(24);
  const std::string exists = "SELECT COUNT(*) FROM pg_namespace WHERE nspname = '" + schema + "'";
  {
    auto opened = postgres_connect_backend(testing::postgres_url(), 2, schema, false);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto migrated = postgres_is_migrated(*opened);
    ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
    EXPECT_FALSE(*migrated);
    EXPECT_EQ(*count(*admin, exists), 0);  // not even the schema

    ASSERT_TRUE(postgres_migrate(*opened).ok());
    EXPECT_TRUE(*postgres_is_migrated(*opened));
  }
  EXPECT_EQ(*count(*admin, exists), 1);
  ASSERT_TRUE(admin->exec("DROP SCHEMA \"" + schema + "\" CASCADE").ok());
}

// A session the server ended (an administrator, a restart) fails its
// statement, and every later one, as an unreachable store, which a worker
// waits out; so does a server that cannot be reached at all. A statement
// the server refuses is an answer (see sql_connection_test).
TEST(PostgresBackend, ASessionTheServerEndedFailsAsAnUnreachableStore) {
  auto connection = postgres::Connection::connect(testing::postgres_url());
  if (!connection.ok()) DROVEK_SERVER_UNAVAILABLE("PostgreSQL");
  auto ended = text(*connection, "SELECT pg_terminate_backend(pg_backend_pid())::text");
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().store_unreachable()) << ended.error().to_string();
  auto after = text(*connection, "SELECT 'still here'");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().store_unreachable()) << after.error().to_string();
  auto nowhere = postgres::Connection::connect(kNowhere);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(nowhere.error().store_unreachable()) << nowhere.error().to_string();
}

// A caller may change the search path of the connection it holds (a raw
// SET, a function that sets it); the next caller of that connection must
// still work in the backend's schema.
// A claim is one statement that commits as its pipeline ends. A session
// that ends once the claimed rows have been sent, before that commit, must
// fail the claim: the job it read is still Pending, and running it would run
// it twice. A deferred trigger ends the session just so, at commit.
TEST(PostgresBackend, AClaimWhoseSessionEndsBeforeItsCommitFailsAndClaimsNothing) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto opened = postgres_connect_backend(schema.url(), 2, schema.name(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const StorageBackend backend{*opened};
  NewJob request;
  request.queue = "q";
  request.task_name = "t";
  auto job = storage_insert_job(backend, request);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  {
    auto lease = postgres_get_connection(*opened);
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)
                    ->exec("CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                           "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$; "
                           "CREATE CONSTRAINT TRIGGER end_session AFTER INSERT ON execution_claims "
                           "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_session()")
                    .ok());
  }
  auto claimed = storage_claim_next(backend, {"q"}, now_ms(), std::nullopt, {}, claim_by("worker"));
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(claimed.error().store_unreachable()) << claimed.error().to_string();
  {
    auto lease = postgres_get_connection(*opened);
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->exec("DROP TRIGGER end_session ON execution_claims").ok());
  }
  auto still = storage_get_job(backend, job->id, std::nullopt);
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->status, JobStatus::Pending);
  // Once the session may commit, the claim takes the job.
  auto again = storage_claim_next(backend, {"q"}, now_ms(), std::nullopt, {}, claim_by("worker"));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->id, job->id);
}

TEST(PostgresBackend, ASearchPathChangedOnAPooledConnectionIsResetAtTheNextCheckout) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto opened = postgres_connect_backend(schema.url(), 1, schema.name(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const StorageBackend backend{*opened};
  ASSERT_TRUE(storage_set_setting(backend, "k", "v").ok());
  {
    auto lease = postgres_get_connection(*opened);
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->exec("SET search_path TO public").ok());
  }
  // The pool holds one connection: this is the one whose path was changed.
  auto value = storage_get_setting(backend, "k");
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  EXPECT_EQ(*value, std::optional<std::string>("v"));
  auto lease = postgres_get_connection(*opened);
  ASSERT_TRUE(lease.ok());
  auto current = (*lease)->query_one<std::string>(SqlStatement{"SELECT current_schema()", {}},
                                                 [](const sql::Row& row) { return row.text(0); });
  ASSERT_TRUE(current.ok()) << current.error().to_string();
  EXPECT_EQ(*current, std::optional<std::string>(schema.name()));
}

TEST(PostgresBackend, EveryConnectionBoundsItsLockWaitsUnlessItsSessionAlreadyDoes) {
  DROVEK_REQUIRE_POSTGRES(schema);
  const std::string url = schema.url();
  const std::string separator = url.find('?') == std::string::npos ? "?" : "&";
  const struct {
    std::string label;
    std::string url;
    std::string lock_timeout;
  } cases[] = {
      {"the pool's bound", url, "200ms"},
      {"the URL's own", url + separator + "options=-c%20lock_timeout%3D1500", "1500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = postgres_connect_backend(c.url, 1, schema.name(), false, impatient());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto lease = postgres_get_connection(*opened);
    ASSERT_TRUE(lease.ok()) << lease.error().to_string();
    EXPECT_EQ(*text(**lease, "SHOW lock_timeout"), c.lock_timeout);
    EXPECT_EQ(*text(**lease, "SHOW statement_timeout"), "0");
  }
}

TEST(PostgresBackend, AWaitForALockPastTheBoundFailsAndLeavesTheConnectionUsable) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto opened = postgres_connect_backend(schema.url(), 1, schema.name(), true, impatient());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const StorageBackend backend{*opened};
  auto holder = schema.connect();
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  // The server ends the holder's session if it sits idle long past the
  // bound: without a bound the write below then succeeds, late, instead of
  // waiting for this thread forever.
  ASSERT_TRUE(holder
                  ->exec("BEGIN; SET LOCAL idle_in_transaction_session_timeout = '5s'; "
                         "LOCK TABLE dashboard_settings IN ACCESS EXCLUSIVE MODE")
                  .ok());

  auto blocked = storage_set_setting(backend, "k", "v");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Storage);
  for (const char* part : {"canceling statement due to lock timeout", "(SQLSTATE 55P03)"}) {
    EXPECT_NE(blocked.error().detail().find(part), std::string::npos) << blocked.error().to_string();
  }
  {
    // Running long is not waiting: only lock waits are bounded.
    auto lease = postgres_get_connection(*opened);
    ASSERT_TRUE(lease.ok());
    EXPECT_TRUE((*lease)->exec("SELECT pg_sleep(0.5)").ok());
  }

  ASSERT_TRUE(holder->exec("COMMIT").ok());
  ASSERT_TRUE(storage_set_setting(backend, "k", "v").ok());
  EXPECT_EQ(*storage_get_setting(backend, "k"), std::optional<std::string>("v"));
}

// After a fail-over a pooled session may sit on a server that refuses
// writes, and stays read-only when that server, or the one the URL now
// leads to, takes them again. A refusal for that reason replaces the
// session; a refusal for any other reason leaves it in the pool.
TEST(PostgresBackend, ASessionRefusedAsReadOnlyIsReplacedAndOneRefusedOtherwiseIsKept) {
  DROVEK_REQUIRE_POSTGRES(schema);
  const struct {
    std::string label;
    std::string refuse;    // run on the pool's one session
    std::string accept;    // run afterwards on a session of the test's own
    std::string sqlstate;  // of the refused write
    bool replaced;
  } cases[] = {
      {"a read-only session", "SET default_transaction_read_only = on", "", "25006", true},
      {"a trigger's refusal",
       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE EXCEPTION 'refused' USING ERRCODE = 'check_violation'; END $$; "
       "CREATE TRIGGER refuse BEFORE INSERT ON dashboard_settings FOR EACH ROW EXECUTE FUNCTION refuse()",
       "DROP TRIGGER refuse ON dashboard_settings; DROP FUNCTION refuse()", "23514", false},
  };
  auto own = schema.connect();
  ASSERT_TRUE(own.ok()) << own.error().to_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = postgres_connect_backend(schema.url(), 1, schema.name(), true);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const StorageBackend backend{*opened};
    const auto session = [&]() -> std::string {
      auto lease = postgres_get_connection(*opened);
      if (!lease.ok()) return lease.error().to_string();
      auto pid = text(**lease, "SELECT pg_backend_pid()::text");
      return pid.ok() ? *pid : pid.error().to_string();
    };
    const std::string before = session();
    {
      auto lease = postgres_get_connection(*opened);
      ASSERT_TRUE(lease.ok());
      ASSERT_TRUE((*lease)->exec(c.refuse).ok());
    }
    auto refused = storage_set_setting(backend, "k", "v");
    ASSERT_FALSE(refused.ok());
    // Reported as before: a refusal of the statement, not a lost store.
    EXPECT_EQ(refused.error().kind(), ErrorKind::Storage);
    EXPECT_FALSE(refused.error().store_unreachable());
    EXPECT_TRUE(refused.error().detail().ends_with("(SQLSTATE " + c.sqlstate + ")")) << refused.error().to_string();
    // The pool holds one connection: the next lease is that one, or its
    // replacement.
    EXPECT_EQ(session() != before, c.replaced) << before;
    if (!c.accept.empty()) {
      ASSERT_TRUE(own->exec(c.accept).ok());
    }
    ASSERT_TRUE(storage_set_setting(backend, "k", c.label).ok());
    EXPECT_EQ(*storage_get_setting(backend, "k"), std::optional<std::string>(c.label));
  }
}

// Holds the schema's migration lock while its one statement runs.
class SlowMigration final : public migrations::Migration {
 public:
  explicit SlowMigration(std::string statement) : statement_(std::move(statement)) {}
  std::string_view name() const override { return "0001_slow"; }
  std::vector<migrations::MigrationStatement> up(SqlDialect) const override { return {{statement_}}; }

 private:
  std::string statement_;
};

TEST(PostgresBackend, AMigrationWaitsForAnotherSessionsMigrationPastTheBound) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto opened = postgres_connect_backend(schema.url(), 1, schema.name(), false, impatient());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto other = schema.connect();
  auto watcher = schema.connect();
  ASSERT_TRUE(other.ok() && watcher.ok());

  // Named after the schema, so that the watcher tells it from any other test's.
  const std::string statement = fmt::format("SELECT pg_sleep(1.5) AS {}", schema.name());
  const SlowMigration slow(statement);
  Result<std::vector<std::string>> other_applied = std::vector<std::string>{};
  std::thread other_migrates([&] { other_applied = migrations::run_migrations_postgres(*other, "slow", {&slow}); });
  const std::string running = fmt::format(
      "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query = '{}' AND pid <> pg_backend_pid()",
      statement);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool holds_the_lock = false;
  while (!(holds_the_lock = *count(*watcher, running) > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(holds_the_lock) << "the other session's migration never ran";

  auto migrated = postgres_migrate(*opened);
  other_migrates.join();
  ASSERT_TRUE(other_applied.ok()) << other_applied.error().to_string();
  EXPECT_EQ(*other_applied, std::vector<std::string>{"0001_slow"});
  ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
  EXPECT_TRUE(*postgres_is_migrated(*opened));
}

}  // namespace
}  // namespace drovek
