#pragma once
// The workflow store conformance suite's fixture: every case runs once per
// backend of the storage suite, on the workflow store of a fresh queue
// store, migrated. Cases speak only through the WorkflowStore interface; a
// check that needs raw rows belongs to a SQL-only file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
workflows::StepMetadata step(std::string task_name);

class WorkflowStoreTest : public StorageTest {
 protected:
  void SetUp() override;

  // The store without a namespace: it sees every run.
  const WorkflowStore& store() const { return *store_; }
  // A store of the same queue confined to `namespace_`.
  StoreHandle store_in(std::optional<std::string> namespace_) const { return make_(std::move(namespace_)); }

  static workflows::WorkflowDefinition definition(const std::string& id, const std::string& name,
                                                  std::int32_t version);
  static workflows::WorkflowRun run(const std::string& id, std::int64_t created_at,
                                    const std::string& definition_id = "def");
  static workflows::WorkflowNode node(const std::string& run_id, const std::string& name,
                                      workflows::WorkflowNodeStatus status = workflows::WorkflowNodeStatus::Pending);

  // The node, which must be there.
  workflows::WorkflowNode stored_node(const std::string& run_id, const std::string& name) const;
  // The run, which must be there.
  workflows::WorkflowRun stored_run(const std::string& run_id) const;

 private:
  std::function<StoreHandle(std::optional<std::string>)> make_;
  StoreHandle store_;
};

}  // namespace drovek::testing
