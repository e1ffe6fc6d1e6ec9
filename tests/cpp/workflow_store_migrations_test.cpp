// The workflow schema on the SQL stores, read from the database itself: what
// the migrations create and record, migrating processes racing on one fresh
// database, the column defaults, and stored texts the records cannot name.
#include <map>
#include <set>
#include <variant>

#include "core/storage/dispatch/sql_backend.hpp"
#include "core/workflows/sql/sql_store.hpp"
#include "core/workflows/sql/tables.hpp"
#include "support/processes.hpp"
#include "support/workflow_stores.hpp"

namespace drovek::testing {
namespace {

using namespace workflows;

// Runs the workflow migrations against real SQL databases and inspects the result with plain SQL.
// The fixture builds a store over the test's backend but doesn't migrate it, so each test decides
// when the schema appears. Raw statements go through the pool of that same backend, which lets a
// test see or plant rows without passing through the store's own conversions. The names below are
// in the order in which migrate() must report them, and they are also the expected content of the
// ledger table.
const std::vector<std::string> kMigrationNames = {"0001_workflow_initial", "0002_workflow_indexes",
                                                  "0003_workflow_run_namespace", "0004_workflow_watched_runs"};

// A backend that is neither SQLite nor PostgreSQL makes std::get throw, so this helper fits only
// suites limited to SQL backends.
StoreHandle sql_workflow_store(const StorageBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) return make_sqlite_workflow_store(*sqlite, {});
  return make_postgres_workflow_store(std::get<PostgresBackend>(backend), {});
}

class WorkflowSchema : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the code would go on to build a store on a backend that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = sql_workflow_store(backend());
  }

  const WorkflowStore& store() const { return *store_; }
  bool on_sqlite() const { return std::holds_alternative<SqliteBackend>(backend()); }

  // The visitor is compiled for every backend type in the variant. The constexpr branch keeps
  // sql_pool() from being instantiated for a type that has no pool, and such a backend throws at
  // run time instead. The explicit return type keeps the result a reference to the pool.
  sql::ConnectionPool& pool() const {
    return std::visit(
        [](const auto& b) -> sql::ConnectionPool& {
          if constexpr (dispatch::SqlBackend<std::decay_t<decltype(b)>>) {
            return sql_pool(b);
          } else {
            throw std::logic_error("no SQL pool");
          }
        },
        backend());
  }

  // ASSERT leaves only this helper: a failing statement marks the test as failed, but the calling
  // test carries on with its next line.
  void exec(const std::string& sql) {
    auto connection = pool().lease(sql::Use::Any);
    ASSERT_TRUE(connection.ok()) << connection.error().to_string();
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().to_string();
  }

  // Returns every value as text, with SQL null shown as "NULL". A function with a return value
  // can't use ASSERT, so errors are recorded by EXPECT and the rows read so far, possibly none,
  // are returned. Callers that use at(0) then throw rather than read out of bounds.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto connection = pool().lease(sql::Use::Any);
    EXPECT_TRUE(connection.ok()) << connection.error().to_string();
    if (!connection.ok()) return out;
    auto read = (*connection)->query({sql, {}}, [&](const sql::Row& row) -> Status {
      auto& values = out.emplace_back();
      for (int c = 0; c < row.size(); ++c) values.push_back(row.is_null(c) ? "NULL" : row.text(c));
      return {};
    });
    EXPECT_TRUE(read.ok()) << sql << ": " << read.error().to_string();
    return out;
  }

  // The set drops both order and duplicates, so tests that care about repeated rows count them
  // separately.
  std::set<std::string> first_column(const std::string& sql) {
    std::set<std::string> out;
    for (const auto& row : rows(sql)) out.insert(row.at(0));
    return out;
  }

  std::set<std::string> workflow_tables() {
    return first_column(on_sqlite() ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'workflow%'"
                                    : "SELECT table_name FROM information_schema.tables "
                                      "WHERE table_schema = current_schema() AND table_name LIKE 'workflow%'");
  }

  // Leaves out the indexes the databases make by themselves: SQLite names them
  // sqlite_autoindex..., and PostgreSQL ends the names of primary key indexes in _pkey by default.
  // What remains are the indexes the migrations create by name.
  std::set<std::string> workflow_indexes() {
    return first_column(on_sqlite() ? "SELECT name FROM sqlite_master WHERE type = 'index' "
                                      "AND tbl_name LIKE 'workflow%' AND name NOT LIKE 'sqlite_autoindex%'"
                                    : "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() "
                                      "AND tablename LIKE 'workflow%' AND indexname NOT LIKE '%_pkey'");
  }

  // column name -> "null" or "not null", as the database has it.
  std::map<std::string, std::string> migrated_columns(std::string_view table) {
    const std::string name(table);
    std::map<std::string, std::string> out;
    // Both queries are shaped to give 1 for a column that refuses null, since SQLite reports a
    // number and PostgreSQL the word NO or YES.
    for (const auto& row :
         rows(on_sqlite() ? "SELECT name, \"notnull\" FROM pragma_table_info('" + name + "')"
                          : "SELECT column_name, CASE is_nullable WHEN 'NO' THEN 1 ELSE 0 END "
                            "FROM information_schema.columns WHERE table_schema = current_schema() "
                            "AND table_name = '" +
                                name + "'")) {
      out[row.at(0)] = row.at(1) == "1" ? "not null" : "null";
    }
    return out;
  }

 private:
  StoreHandle store_;
};
DROVEK_SQL_STORAGE_SUITE(WorkflowSchema);

TEST_P(WorkflowSchema, AFreshDatabaseGetsThreeTablesTenIndexesAndALedgerRowPerMigrationOnce) {
  // Shows that building the store creates nothing, so the tables found later come from migrate().
  EXPECT_TRUE(workflow_tables().empty());
  auto applied = store().migrate();
  DROVEK_ASSERT_OK(applied);
  EXPECT_EQ(*applied, kMigrationNames);

  EXPECT_EQ(workflow_tables(), (std::set<std::string>{"workflow_definitions", "workflow_runs", "workflow_nodes",
                                                      "workflow_schema_migrations"}));
  EXPECT_EQ(workflow_indexes(),
            (std::set<std::string>{"idx_wf_def_name_version", "idx_wf_node_run_name", "idx_wf_def_name",
                                   "idx_wf_run_def", "idx_wf_run_state", "idx_wf_node_run", "idx_wf_node_status",
                                   "idx_workflow_runs_created_at", "idx_workflow_runs_namespace_created_at",
                                   "idx_workflow_runs_watched"}));
  EXPECT_EQ(first_column("SELECT version FROM workflow_schema_migrations"),
            std::set<std::string>(kMigrationNames.begin(), kMigrationNames.end()));
  // The queue's own ledger is not the workflow one.
  EXPECT_TRUE(first_column("SELECT version FROM schema_migrations WHERE version LIKE '%workflow%'").empty());

  // The statements' table declarations hold the migrated columns.
  for (const schema::TableDecl& table : schema::workflow_tables) {
    // Comparing whole maps catches a column missing on either side as well as a different
    // nullability.
    SCOPED_TRACE(std::string(table.name));
    std::map<std::string, std::string> declared;
    for (const schema::ColumnDecl& column : table.columns) {
      declared[std::string(column.name)] = column.nullable ? "null" : "not null";
    }
    EXPECT_EQ(declared, migrated_columns(table.name));
  }

  auto again = store().migrate();
  DROVEK_ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
  // A second store object over the same database also finds nothing to do, so the record of
  // applied migrations lives in the database and not in the store.
  auto other_store = sql_workflow_store(backend())->migrate();
  DROVEK_ASSERT_OK(other_store);
  EXPECT_TRUE(other_store->empty());
  // The set compared above would hide a migration recorded twice; the count doesn't.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workflow_schema_migrations").at(0).at(0), "4");
}

TEST_P(WorkflowSchema, ProcessesMigratingOneFreshDatabaseAtOnceAllSucceedAndEachMigrationLandsOnce) {
  TempDir dir;
  constexpr int kProcesses = 2;
  // Each process opens its own connection and prints the migrations it applied itself. An error is
  // printed too, so it would also turn up as an unexpected line in the comparison below.
  const auto lines = race_in_processes(dir, kProcesses, [&](int, std::ostream& out) {
    auto backend = test_store().connect_again(2);
    if (!backend.ok()) return false;
    auto applied = sql_workflow_store(*backend)->migrate();
    if (!applied.ok()) {
      out << "error: " << applied.error().to_string() << "\n";
      return false;
    }
    for (const std::string& name : *applied) out << name << "\n";
    return true;
  });
  // A multiset keeps repeats, so a migration applied by both processes appears twice and fails.
  // How the work is shared doesn't matter: four and none passes just as two and two does.
  std::multiset<std::string> applied;
  for (const auto& process : lines)
    for (const std::string& line : process) applied.insert(line);
  EXPECT_EQ(applied, std::multiset<std::string>(kMigrationNames.begin(), kMigrationNames.end()));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workflow_schema_migrations").at(0).at(0), "4");
  auto after = store().migrate();
  DROVEK_ASSERT_OK(after);
  EXPECT_TRUE(after->empty());
}

TEST_P(WorkflowSchema, AStoreWrittenBeforeRunsWereWatchedWatchesItsFailedAndCancelledRuns) {
  DROVEK_ASSERT_OK(store().migrate());
  // The store as the migrations before the watch left it.
  exec("DROP INDEX idx_workflow_runs_watched");
  // SQLite refuses to drop a column that an index still uses, so the index has to go first.
  exec("ALTER TABLE workflow_runs DROP COLUMN watched");
  // Without its ledger row the last migration counts as not applied, and the next migrate() runs
  // it alone.
  exec("DELETE FROM workflow_schema_migrations WHERE version = '0004_workflow_watched_runs'");
  // The state doubles as the run's id, so the ids found at the end read as states. The definition
  // 'def' is never inserted, so these rows need a schema that accepts a run without one.
  for (const char* state : {"failed", "cancelled", "completed", "running", "compensated"}) {
    exec(std::string("INSERT INTO workflow_runs (id, definition_id, state, created_at) VALUES ('") + state +
         "', 'def', '" + state + "', 1)");
  }
  auto applied = store().migrate();
  DROVEK_ASSERT_OK(applied);
  EXPECT_EQ(*applied, std::vector<std::string>{"0004_workflow_watched_runs"});
  RunFilter watched;
  watched.watched = true;
  auto runs = store().list_runs_after(watched, 10, std::nullopt);
  DROVEK_ASSERT_OK(runs);
  std::set<std::string> ids;
  for (const WorkflowRun& run : *runs) ids.insert(run.id);
  // Being final is not enough to be watched: completed and compensated runs stay out, as does the
  // running one.
  EXPECT_EQ(ids, (std::set<std::string>{"failed", "cancelled"}));
}

TEST_P(WorkflowSchema, ColumnsLeftOutTakeTheirDefaultsAndUnknownTextsReadAsPending) {
  DROVEK_ASSERT_OK(store().migrate());
  // Only the columns without a usable default are filled in. The binary value needs a different
  // literal in each database.
  exec("INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) "
       "VALUES ('d', 'n', " + std::string(on_sqlite() ? "x'7b7d'" : "'\\x7b7d'::bytea") + ", '{}', 1)");
  exec("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('r', 'd', 1)");
  exec("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n', 'r', 'a')");
  EXPECT_EQ(rows("SELECT version FROM workflow_definitions").at(0).at(0), "1");
  EXPECT_EQ(rows("SELECT state FROM workflow_runs").at(0).at(0), "pending");
  EXPECT_EQ(rows("SELECT status FROM workflow_nodes").at(0).at(0), "pending");

  // Plain SQL plants texts that the store's own enums can't produce: one unknown word, and one
  // known status with a capital letter. Reading them must succeed and give Pending, not an error.
  exec("UPDATE workflow_runs SET state = 'archived'");
  exec("UPDATE workflow_nodes SET status = 'Completed'");
  auto run = store().get_run("r");
  DROVEK_ASSERT_OK(run);
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ((*run)->state, WorkflowRunState::Pending);
  auto node = store().get_node("r", "a");
  DROVEK_ASSERT_OK(node);
  ASSERT_TRUE(node->has_value());
  EXPECT_EQ((*node)->status, WorkflowNodeStatus::Pending);

  // Step metadata gets no such fallback: a text that can't be read fails the whole definition,
  // whether it is looked up by id or by name.
  exec("UPDATE workflow_definitions SET step_metadata = 'not json'");
  for (const auto& read : {store().get_definition("d"), store().get_definition_by_name("n", std::nullopt)}) {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Serialization);
    // rfind with position 0 tests for a prefix, leaving the reader's own message after it open.
    EXPECT_EQ(read.error().to_string().rfind("serialization error: failed to deserialize step_metadata: ", 0), 0u)
        << read.error().to_string();
  }
}

}  // namespace
}  // namespace drovek::testing
