// Several processes opening one new database at the same moment must all
// come up, and every migration must be applied by exactly one of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/storage/dispatch/open.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/storage/sqlite/migrations.hpp"
#include "support/postgres_schema.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

constexpr int kProcesses = 4;
constexpr int kCoreMigrationCount = 18;

// Forks kProcesses children that all start `child` at the same moment (it
// must end the process) and returns their exit codes; a child that did not
// exit normally counts as -1.
template <class Child>
std::vector<int> run_children_together(Child child) {
  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);  // returns at end of file, when the parent closes the gate
      child();
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  std::vector<int> codes;
  const auto deadline = std::chrono::steady_clock::now() + testing::kRaceDeadline;
  for (pid_t pid : children) {
    const int status = testing::wait_until_deadline(pid, deadline);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// Runs in a forked child: opens the file and exits with the number of
// migrations it applied, or 100 and up on failure.
[[noreturn]] void migrate_in_child(const std::string& path, bool wal) {
  auto connection = sqlite::Connection::open(path);
  if (!connection.ok()) _exit(101);
  if (wal) {
    // Switching a new file to WAL can meet another process doing the same
    // and fail at once, busy timeout or not; the backend's pool retries it,
    // and so does this child. The migrations themselves get no retry.
    int tries = 0;
    while (!connection->exec("PRAGMA journal_mode = WAL").ok()) {
      if (++tries == 200) _exit(102);
      usleep(10000);
    }
  }
  auto applied = migrations::migrate_sqlite(*connection);
  if (!applied.ok()) {
    std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), applied.error().to_string().c_str());
    _exit(104);
  }
  _exit(static_cast<int>(applied->size()));
}

TEST(MigrationsConcurrency, ProcessesOpeningOneNewSqliteFileAllSucceedAndApplyEachMigrationOnce) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL journal" : "rollback journal");
    testing::TempDir dir;
    const std::string path = dir.file("shared.db");

    int applied_total = 0;
    for (const int code : run_children_together([&] { migrate_in_child(path, wal); })) {
      ASSERT_GE(code, 0);
      EXPECT_LE(code, kCoreMigrationCount) << "child failed with code " << code;
      applied_total += code;
    }
    EXPECT_EQ(applied_total, kCoreMigrationCount);

    auto connection = sqlite::Connection::open(path);
    ASSERT_TRUE(connection.ok());
    auto names = connection->query_all<std::string>({R"(SELECT "version" FROM "schema_migrations" ORDER BY 1)", {}},
                                                    [](const sql::Row& row) { return row.text(0); });
    ASSERT_TRUE(names.ok());
    ASSERT_EQ(names->size(), static_cast<std::size_t>(kCoreMigrationCount));
    EXPECT_EQ(names->front(), "0001_initial");
    EXPECT_EQ(names->back(), "0018_periodic_namespace_recorded");
  }
}

// The whole way a queue opens its store: the look that refuses another
// application's file, the pool with its switch to WAL, then the migrations.
// A process that looks while another is creating the store must find it
// either empty or ours.
TEST(MigrationsConcurrency, ProcessesOpeningOneNewStoreThroughTheBackendAllSucceed) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.db");
  const auto codes = run_children_together([&] {
    auto opened = storage_open(SqliteTarget{path}, true);
    if (!opened.ok()) {
      std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), opened.error().to_string().c_str());
    }
    _exit(opened.ok() ? 0 : 100);
  });
  for (const int code : codes) EXPECT_EQ(code, 0);
  auto connection = sqlite::Connection::open(path);
  ASSERT_TRUE(connection.ok());
  auto count = connection->query_one<std::int64_t>({R"(SELECT COUNT(*) FROM "schema_migrations")", {}},
                                                   [](const sql::Row& row) { return row.int64(0); });
  ASSERT_TRUE(count.ok()) << count.error().to_string();
  EXPECT_EQ(count->value_or(0), kCoreMigrationCount);
}

TEST(MigrationsConcurrency, SessionsMigratingOneNewPostgresSchemaAllSucceedAndApplyEachMigrationOnce) {
  DROVEK_REQUIRE_POSTGRES(schema);
  // Start from a schema that does not exist, as a first start would.
  {
    auto admin = postgres::Connection::connect(schema.url());
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(admin->exec("DROP SCHEMA \"" + schema.name() + "\" CASCADE").ok());
  }

  std::vector<Result<std::vector<std::string>>> results(kProcesses, CoreError::storage("not run"));
  {
    std::vector<postgres::Connection> connections;
    for (int i = 0; i < kProcesses; ++i) {
      auto connection = postgres::Connection::connect(schema.url());
      ASSERT_TRUE(connection.ok());
      connections.push_back(std::move(*connection));
    }
    std::vector<std::jthread> sessions;
    for (int i = 0; i < kProcesses; ++i) {
      sessions.emplace_back([&, i] { results[i] = migrations::migrate_postgres(connections[i], schema.name()); });
    }
  }

  std::size_t applied_total = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    applied_total += result->size();
  }
  EXPECT_EQ(applied_total, static_cast<std::size_t>(kCoreMigrationCount));

  auto connection = schema.connect();
  ASSERT_TRUE(connection.ok());
  auto count = connection->query({R"(SELECT COUNT(*) FROM "schema_migrations")", {}});
  ASSERT_TRUE(count.ok()) << count.error().to_string();
  EXPECT_EQ(count->int64(0, 0), kCoreMigrationCount);
}

}  // namespace
}  // namespace drovek
