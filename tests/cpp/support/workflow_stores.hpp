#pragma once
// The workflow store conformance suite's fixture: every case runs once per
// backend of the storage suite, on the workflow store of a fresh queue
// store, migrated. Cases speak only through the WorkflowStore interface; a
// check that needs raw rows belongs to a SQL-only file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/workflows/redis/redis_store.hpp"
#include "core/workflows/sql/sql_store.hpp"
#include "core/workflows/store.hpp"
#include "support/backends.hpp"

// Asserts that a Status or Result succeeded, showing its error otherwise.
#define DROVEK_ASSERT_OK(expr)                                                          \
  do {                                                                                  \
    const auto& drovek_ok_ = (expr);                                                    \
    ASSERT_TRUE(drovek_ok_.ok()) << #expr << ": " << drovek_ok_.error().to_string();    \
  } while (0)

namespace drovek::testing {

using workflows::WorkflowStore;
using StoreHandle = std::shared_ptr<const WorkflowStore>;

// A step with its task and nothing else.
inline workflows::StepMetadata step(std::string task_name) {
  workflows::StepMetadata s;
  s.task_name = std::move(task_name);
  return s;
}

class WorkflowStoreTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    using Namespace = std::optional<std::string>;
    if (const auto* sqlite = std::get_if<SqliteBackend>(&backend())) {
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

  // The store without a namespace: it sees every run.
  const WorkflowStore& store() const { return *store_; }
  // A store of the same queue confined to `namespace_`.
  StoreHandle store_in(std::optional<std::string> namespace_) const { return make_(std::move(namespace_)); }

  static workflows::WorkflowDefinition definition(const std::string& id, const std::string& name,
                                                  std::int32_t version) {
    workflows::WorkflowDefinition d;
    d.id = id;
    d.name = name;
    d.version = version;
    d.dag_data = {'{', '}'};
    d.step_metadata = {{"a", step("task_a")}};
    d.created_at = 1000 + version;
    return d;
  }

  static workflows::WorkflowRun run(const std::string& id, std::int64_t created_at,
                                    const std::string& definition_id = "def") {
    workflows::WorkflowRun r;
    r.id = id;
    r.definition_id = definition_id;
    r.created_at = created_at;
    return r;
  }

  static workflows::WorkflowNode node(const std::string& run_id, const std::string& name,
                                      workflows::WorkflowNodeStatus status = workflows::WorkflowNodeStatus::Pending) {
    workflows::WorkflowNode n;
    n.id = run_id + "/" + name;
    n.run_id = run_id;
    n.node_name = name;
    n.status = status;
    return n;
  }

  // The node, which must be there.
  workflows::WorkflowNode stored_node(const std::string& run_id, const std::string& name) const {
    auto found = store().get_node(run_id, name);
    EXPECT_TRUE(found.ok() && found->has_value()) << run_id << " " << name;
    return found.ok() && found->has_value() ? **found : workflows::WorkflowNode{};
  }

  // The run, which must be there.
  workflows::WorkflowRun stored_run(const std::string& run_id) const {
    auto found = store().get_run(run_id);
    EXPECT_TRUE(found.ok() && found->has_value()) << run_id;
    return found.ok() && found->has_value() ? **found : workflows::WorkflowRun{};
  }

 private:
  std::function<StoreHandle(std::optional<std::string>)> make_;
  StoreHandle store_;
};

}  // namespace drovek::testing
