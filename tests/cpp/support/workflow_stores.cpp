/*
 * Prepares a workflow store on whichever backend the storage test runs against, and supplies small
 * records to fill it. Setup picks a factory by the backend's type, keeps it for making further
 * stores under other namespaces, then makes and migrates the store without a namespace. The record
 * builders only fill values in memory; the stored_ readers fetch from the store.
 */
#include "support/workflow_stores.hpp"

#include <utility>
#include <variant>

#include "core/workflows/redis/redis_store.hpp"
#include "core/workflows/sql/sql_store.hpp"

namespace drovek::testing {

workflows::StepMetadata step(std::string task_name) {
  workflows::StepMetadata s;
  s.task_name = std::move(task_name);
  return s;
}

void WorkflowStoreTest::SetUp() {
  StorageTest::SetUp();
  // A skip or fatal failure in the base setup only returns from that call, so it is checked here
  // before the backend is touched.
  if (IsSkipped() || HasFatalFailure()) return;
  using Namespace = std::optional<std::string>;
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend())) {
    // The factory holds its own copy of the backend handle, so it does not depend on the reference
    // looked at here.
    make_ = [b = *sqlite](Namespace ns) { return workflows::make_sqlite_workflow_store(b, std::move(ns)); };
  } else if (const auto* postgres = std::get_if<PostgresBackend>(&backend())) {
    make_ = [b = *postgres](Namespace ns) { return workflows::make_postgres_workflow_store(b, std::move(ns)); };
  } else {
    make_ = [b = std::get<RedisBackend>(backend())](Namespace ns) {
      return workflows::make_redis_workflow_store(b, std::move(ns));
    };
  }
  store_ = make_(std::nullopt);
  auto applied = store_->migrate();
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
}

workflows::WorkflowDefinition WorkflowStoreTest::definition(const std::string& id, const std::string& name,
                                                            std::int32_t version) {
  workflows::WorkflowDefinition d;
  d.id = id;
  d.name = name;
  d.version = version;
  d.dag_data = {'{', '}'};
  d.step_metadata = {{"a", step("task_a")}};
  // The date follows the version, so version 2 is dated 1002, just after version 1 at 1001.
  d.created_at = 1000 + version;
  return d;
}

workflows::WorkflowRun WorkflowStoreTest::run(const std::string& id, std::int64_t created_at,
                                              const std::string& definition_id) {
  workflows::WorkflowRun r;
  r.id = id;
  r.definition_id = definition_id;
  r.created_at = created_at;
  return r;
}

workflows::WorkflowNode WorkflowStoreTest::node(const std::string& run_id, const std::string& name,
                                                workflows::WorkflowNodeStatus status) {
  workflows::WorkflowNode n;
  // Run "r1" and node "a" give the id "r1/a", so the same node name can be used in several runs
  // without the ids clashing.
  n.id = run_id + "/" + name;
  n.run_id = run_id;
  n.node_name = name;
  n.status = status;
  return n;
}

workflows::WorkflowNode WorkflowStoreTest::stored_node(const std::string& run_id, const std::string& name) const {
  auto found = store().get_node(run_id, name);
  // A failed or empty lookup is recorded as a test failure, but the test goes on with a default
  // node, so later checks may fail as a result.
  EXPECT_TRUE(found.ok() && found->has_value()) << run_id << " " << name;
  return found.ok() && found->has_value() ? **found : workflows::WorkflowNode{};
}

workflows::WorkflowRun WorkflowStoreTest::stored_run(const std::string& run_id) const {
  auto found = store().get_run(run_id);
  EXPECT_TRUE(found.ok() && found->has_value()) << run_id;
  return found.ok() && found->has_value() ? **found : workflows::WorkflowRun{};
}

}  // namespace drovek::testing
