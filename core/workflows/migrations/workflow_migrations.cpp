/*
 * Builds the SQL that creates and upgrades the workflow tables, as four named steps in one ordered
 * list. Each step is a function that turns a dialect into statements, and workflow_migrations
 * hands the list to the runner of the database in use. The steps build on each other: the first
 * makes the tables, the later ones add columns and indexes to them, and the last also updates
 * existing rows. A column therefore has to be added before any statement that names it.
 */
#include "core/workflows/migrations/workflow_migrations.hpp"

#include "core/storage/migrations/schema_builder.hpp"

namespace drovek::workflows {

namespace {

using namespace migrations;

// Short names so that a table below reads as one column per line: name, type, nullability,
// default, key. Defaults are SQL text, which is why a string default carries its own quotes, as in
// 'pending', and a number does not.
constexpr auto Text = ColumnType::Text;
constexpr auto Integer = ColumnType::Integer;
constexpr auto BigInteger = ColumnType::BigInteger;
constexpr auto Blob = ColumnType::Blob;
constexpr auto NN = Nullability::NotNull;
constexpr auto PK = Key::PrimaryKey;

// Tables come first because the indexes and added columns name them. The links between them, such
// as run_id and definition_id, are plain text columns with no foreign key declared, so these
// statements do not make the database check them.
std::vector<MigrationStatement> initial_up(SqlDialect dialect) {
  return {
      create_table_statement({"workflow_definitions",
                              {
                                  {"id", Text, NN, {}, PK},
                                  {"name", Text, NN},
                                  {"version", Integer, NN, "1"},
                                  {"dag_data", Blob, NN},
                                  {"step_metadata", Text, NN},
                                  {"created_at", BigInteger, NN},
                              }},
                             dialect),
      create_table_statement({"workflow_runs",
                              {
                                  {"id", Text, NN, {}, PK},
                                  {"definition_id", Text, NN},
                                  {"params", Text},
                                  {"state", Text, NN, "'pending'"},
                                  {"started_at", BigInteger},
                                  {"completed_at", BigInteger},
                                  {"error", Text},
                                  {"parent_run_id", Text},
                                  {"parent_node_name", Text},
                                  {"created_at", BigInteger, NN},
                              }},
                             dialect),
      create_table_statement({"workflow_nodes",
                              {
                                  {"id", Text, NN, {}, PK},
                                  {"run_id", Text, NN},
                                  {"node_name", Text, NN},
                                  {"job_id", Text},
                                  {"status", Text, NN, "'pending'"},
                                  {"result_hash", Text},
                                  {"fan_out_count", Integer},
                                  {"fan_in_data", Text},
                                  {"started_at", BigInteger},
                                  {"completed_at", BigInteger},
                                  {"error", Text},
                              }},
                             dialect),
      create_index_statement(
          {"idx_wf_def_name_version", "workflow_definitions", {{"name"}, {"version"}}, true}),
      create_index_statement({"idx_wf_node_run_name", "workflow_nodes", {{"run_id"}, {"node_name"}}, true}),
      create_index_statement({"idx_wf_def_name", "workflow_definitions", {{"name"}}}),
      create_index_statement({"idx_wf_run_def", "workflow_runs", {{"definition_id"}}}),
      create_index_statement({"idx_wf_run_state", "workflow_runs", {{"state"}}}),
      create_index_statement({"idx_wf_node_run", "workflow_nodes", {{"run_id"}}}),
      create_index_statement({"idx_wf_node_status", "workflow_nodes", {{"run_id"}, {"status"}}}),
      // Compensation came after the first node tables: a table made without
      // these columns gains them here, one made with them keeps them.
      add_column_statement(dialect, "workflow_nodes", {"compensation_job_id", Text}),
      add_column_statement(dialect, "workflow_nodes", {"compensation_started_at", BigInteger}),
      add_column_statement(dialect, "workflow_nodes", {"compensation_completed_at", BigInteger}),
      add_column_statement(dialect, "workflow_nodes", {"compensation_error", Text}),
  };
}

// Run listings page newest first.
std::vector<MigrationStatement> indexes_up(SqlDialect) {
  // The statement is the same in every dialect, so the parameter has no name; it stays to give the
  // function the same shape as the other steps.
  return {create_index_statement({"idx_workflow_runs_created_at", "workflow_runs", {{"created_at"}}})};
}

// A namespaced queue lists only its own runs, newest first.
std::vector<MigrationStatement> run_namespace_up(SqlDialect dialect) {
  // The column has to exist before the index over it. It has no default, so runs recorded earlier
  // have a null namespace. With namespace leading the index, the runs of one namespace lie
  // together in order of creation.
  return {
      add_column_statement(dialect, "workflow_runs", {"namespace", Text}),
      create_index_statement(
          {"idx_workflow_runs_namespace_created_at", "workflow_runs", {{"namespace"}, {"created_at"}}}),
  };
}

// The runs a tracker still has to look at after they ended (failed with
// steps to undo, cancelled with steps still running), found without
// reading every finished run. Runs that ended so before count as watched:
// the first look after the upgrade takes out those with nothing left.
std::vector<MigrationStatement> watched_runs_up(SqlDialect dialect) {
  // The index also uses the namespace column, so this step relies on the one before. The update
  // comes last and touches only rows still null: an old failed or cancelled run gets 1, a
  // completed one stays null. The two states are the ones joins_watch accepts in records.cpp, and
  // the lists should stay in step.
  return {
      add_column_statement(dialect, "workflow_runs", {"watched", Integer}),
      create_index_statement({"idx_workflow_runs_watched", "workflow_runs", {{"watched"}, {"namespace"}, {"created_at"}}}),
      {"UPDATE workflow_runs SET watched = 1 WHERE state IN ('failed', 'cancelled') AND watched IS NULL", false},
  };
}

// A migration already in the ledger is skipped, so a later change to the tables needs a new entry
// here; editing an old one would not reach databases that have it.
const StaticMigration kInitial{"0001_workflow_initial", initial_up};
const StaticMigration kIndexes{"0002_workflow_indexes", indexes_up};
const StaticMigration kRunNamespace{"0003_workflow_run_namespace", run_namespace_up};
const StaticMigration kWatchedRuns{"0004_workflow_watched_runs", watched_runs_up};

// In order of application. The list holds pointers, which stay valid because the migrations are
// constants of this same file, defined above it.
const migrations::MigrationList kWorkflowMigrations = {&kInitial, &kIndexes, &kRunNamespace, &kWatchedRuns};

}  // namespace

const migrations::MigrationList& workflow_migrations() { return kWorkflowMigrations; }

}  // namespace drovek::workflows
