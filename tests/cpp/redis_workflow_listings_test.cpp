// Run listings on Redis read the index's runs a batch at a time: a page
// still fills when the runs it keeps lie behind more than a batch of runs
// it passes over (other namespaces, other states).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/redis_backend.hpp"
#include "support/redis_workflows.hpp"

namespace drovek {
namespace {

using namespace workflows;
using testing::sample_run;
using Ids = std::vector<std::string>;

Ids ids_of(const Result<std::vector<WorkflowRun>>& runs) {
  EXPECT_TRUE(runs.ok()) << runs.error().to_string();
  Ids ids;
  if (runs.ok()) {
    for (const auto& run : *runs) ids.push_back(run.id);
  }
  return ids;
}

TEST(RedisWorkflowListings, APageFillsBehindMoreThanABatchOfRunsPassedOver) {
  DROVEK_OPEN_REDIS(backend);
  const auto ours = testing::redis_workflow_store(backend, "a");
  const auto theirs = testing::redis_workflow_store(backend, "b");
  // Ours: a3 newest, a1 oldest, all older than 600 runs of another
  // namespace, half of those failed.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ours->insert_run(sample_run("a" + std::to_string(i), i, WorkflowRunState::Failed)).ok());
  }
  for (int i = 0; i < 600; ++i) {
    const auto state = i % 2 == 0 ? WorkflowRunState::Failed : WorkflowRunState::Running;
    ASSERT_TRUE(theirs->insert_run(sample_run("b" + std::to_string(i), 100 + i, state)).ok());
  }

  EXPECT_EQ(ids_of(ours->list_runs({}, 2, 1)), (Ids{"a2", "a1"}));
  EXPECT_EQ(ids_of(ours->list_runs({std::nullopt, WorkflowRunState::Failed}, 5, 0)), (Ids{"a3", "a2", "a1"}));
  EXPECT_EQ(ids_of(ours->list_runs_after({}, 1, RunCursor{3, "a3"})), (Ids{"a2"}));

  // Without a namespace: an offset past a batch of the state's runs, and
  // one past every other run of the index.
  const auto all = testing::redis_workflow_store(backend);
  const auto failed = ids_of(all->list_runs({std::nullopt, WorkflowRunState::Failed}, 3, 299));
  EXPECT_EQ(failed, (Ids{"b0", "a3", "a2"}));
  EXPECT_EQ(ids_of(all->list_runs({}, 2, 599)), (Ids{"b0", "a3"}));
}

TEST(RedisWorkflowListings, AStoreWrittenBeforeRunsWereWatchedWatchesItsFailedAndCancelledRunsOnce) {
  DROVEK_OPEN_REDIS(backend);
  const auto store = testing::redis_workflow_store(backend);
  const std::string p = backend.prefix;
  for (const auto state : {WorkflowRunState::Failed, WorkflowRunState::Cancelled, WorkflowRunState::Completed}) {
    const std::string id(run_state_display(state));
    ASSERT_TRUE(store->insert_run(sample_run(id, 1)).ok());
    ASSERT_TRUE(store->update_run_state(id, state, std::nullopt, 5).ok());
  }
  // As a store written before the watch left them: in their state sets only.
  testing::redis_raw(backend, {"DEL", p + "wf:runs:watched", p + "wf:runs:watched_filled"});
  RunFilter watched;
  watched.watched = true;
  EXPECT_EQ(ids_of(store->list_runs_after(watched, 10, std::nullopt)), (Ids{"failed", "cancelled"}));
  // Taken in once: a run unwatched since stays out.
  ASSERT_TRUE(store->unwatch_run("failed").ok());
  EXPECT_EQ(ids_of(store->list_runs_after(watched, 10, std::nullopt)), (Ids{"cancelled"}));
}

}  // namespace
}  // namespace drovek
