// Callers racing on one run, node or definition through the Redis
// workflow store, each on its own thread: the scripts let exactly one of
// them win, and the indexes end as the records say.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/redis_backend.hpp"
#include "support/redis_workflows.hpp"

namespace drovek {
namespace {

using namespace workflows;
using testing::redis_raw;
using testing::sample_definition;
using testing::sample_node;
using testing::sample_run;

// Also the length of kTargets. Raising it without adding entries there would fill the rest with
// the state of value zero, and the targets might no longer be distinct.
constexpr int kThreads = 8;

// Runs `call(i)` on kThreads threads released at once; how many answered
// true. A call that fails fails the test.
int race(const std::function<Result<bool>(int)>& call) {
  // Holds the threads back until all are created; otherwise the first could finish before the last
  // had started and there would be no race.
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because every thread is joined before the function returns.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const auto result = call(i);
      EXPECT_TRUE(result.ok()) << result.error().to_string();
      if (result.ok() && *result) ++winners;
    });
  }
  go = true;
  // The count is final only after all threads have ended, so the joins must come before the load.
  for (auto& thread : threads) thread.join();
  return winners.load();
}

// One target per thread index, all different and none of them Running, the state the race leaves.
// The state a run ends in therefore tells which thread won.
constexpr WorkflowRunState kTargets[kThreads] = {
    WorkflowRunState::Completed,    WorkflowRunState::Failed,      WorkflowRunState::Cancelled,
    WorkflowRunState::Paused,       WorkflowRunState::Compensating, WorkflowRunState::CompletedWithFailures,
    WorkflowRunState::Compensated, WorkflowRunState::CompensationFailed,
};

// The state sets that hold the run.
std::set<std::string> state_sets_of(const RedisBackend& backend, const std::string& run_id) {
  std::set<std::string> sets;
  // Walks the enum by value from zero, relying on CompensationFailed being the last state. A state
  // added after it would not be looked up.
  for (int s = 0; s <= static_cast<int>(WorkflowRunState::CompensationFailed); ++s) {
    const std::string state(run_state_display(static_cast<WorkflowRunState>(s)));
    const auto key = backend.prefix + "wf:runs:by_state:" + state;
    // ZSCORE answers nil when the run is not a member, so any other reply means the set holds it.
    if (!redis_raw(backend, {"ZSCORE", key, run_id}).is_nil()) sets.insert(state);
  }
  return sets;
}

TEST(RedisWorkflowRaces, RacingStateChangesLeaveTheRunInOneStateSet) {
  DROVEK_OPEN_REDIS(backend);
  const auto store = testing::redis_workflow_store(backend, "ns");
  for (int round = 0; round < 10; ++round) {
    const std::string id = "r" + std::to_string(round);
    ASSERT_TRUE(store->insert_run(sample_run(id, 100, WorkflowRunState::Running)).ok());
    // Only a run still in Running may change. The first change takes it out of that state, so the
    // other seven callers answer false.
    const WorkflowRunState leaving[] = {WorkflowRunState::Running};
    EXPECT_EQ(race([&](int i) { return store->change_run_state(id, leaving, kTargets[i], "t" + std::to_string(i), i); }),
              1);
    const auto won = store->get_run(id).value().value();
    EXPECT_EQ(state_sets_of(backend, id), std::set<std::string>{std::string(run_state_display(won.state))});
    // The winner's error went with its state.
    const auto winner = std::find(std::begin(kTargets), std::end(kTargets), won.state) - std::begin(kTargets);
    // A run that ends Cancelled was won by thread 2, so its error must be t2 and its completion
    // time 2. A mix would mean that two callers had each written part of the record.
    EXPECT_EQ(won.error, "t" + std::to_string(winner));
    EXPECT_EQ(won.completed_at, winner);

    // Unconditional writers all write; the last one's state is the one set.
    EXPECT_EQ(race([&](int i) -> Result<bool> {
                // Each caller answers true whatever state it found, so the count is all eight
                // rather than one.
                DROVEK_TRY(store->update_run_state(id, kTargets[i], std::nullopt, std::nullopt));
                return true;
              }),
              kThreads);
    // Which writer came last is not fixed, so the expected set is taken from the record itself.
    const auto last = store->get_run(id).value().value();
    EXPECT_EQ(state_sets_of(backend, id), std::set<std::string>{std::string(run_state_display(last.state))});
  }
}

TEST(RedisWorkflowRaces, OneOfTheCallersFinishingOrClaimingANodeChangesIt) {
  DROVEK_OPEN_REDIS(backend);
  const auto store = testing::redis_workflow_store(backend);
  ASSERT_TRUE(store->insert_run(sample_run("r")).ok());
  for (int round = 0; round < 10; ++round) {
    const std::string n = std::to_string(round);
    // Each round makes three fresh nodes in the state their call starts from: Running for
    // finishing and recording, Ready for claiming.
    WorkflowNode node = sample_node("r", "finish" + n, WorkflowNodeStatus::Running);
    node.job_id = "j";
    ASSERT_TRUE(store->insert_node(node).ok());
    ASSERT_TRUE(store->insert_node(sample_node("r", "record" + n, WorkflowNodeStatus::Running)).ok());
    ASSERT_TRUE(store->set_node_job_id("r", "record" + n, "j").ok());
    ASSERT_TRUE(store->insert_node(sample_node("r", "claim" + n, WorkflowNodeStatus::Ready)).ok());

    // Even threads report success and odd ones failure, so the final status depends on the winner
    // and only its being settled can be checked.
    EXPECT_EQ(race([&](int i) {
                return store->finish_node_if_not_terminal("r", "finish" + n, i % 2 == 0, "e" + std::to_string(i), i);
              }),
              1);
    const auto finished = store->get_node("r", "finish" + n).value().value();
    EXPECT_TRUE(is_settled(finished.status));

    EXPECT_EQ(race([&](int i) {
                return store->record_node_result("r", "record" + n, "j", i % 2 == 0, "h" + std::to_string(i),
                                                 "e" + std::to_string(i), i);
              }),
              1);
    const auto recorded = store->get_node("r", "record" + n).value().value();
    // The completion time names the winner. If thread 4 wins, the node is Completed with hash h4;
    // if thread 5 wins, it is Failed and the h5 it passed is not kept.
    if (recorded.status == WorkflowNodeStatus::Completed) {
      EXPECT_EQ(recorded.result_hash, "h" + std::to_string(recorded.completed_at.value()));
    } else {
      EXPECT_EQ(recorded.status, WorkflowNodeStatus::Failed);
      EXPECT_EQ(recorded.result_hash, std::nullopt);
    }

    EXPECT_EQ(race([&](int i) { return store->claim_fan_out_parent("r", "claim" + n, i + 1, i); }), 1);
    const auto claimed = store->get_node("r", "claim" + n).value().value();
    EXPECT_EQ(claimed.status, WorkflowNodeStatus::Running);
    // Each caller passes a count one above its start time, so thread 3 leaves 4 and 3. Any other
    // difference would mean the two fields came from different callers.
    EXPECT_EQ(claimed.fan_out_count, claimed.started_at.value() + 1);
  }
}

TEST(RedisWorkflowRaces, FirstSubmissionsAtOnceShareOneDefinition) {
  DROVEK_OPEN_REDIS(backend);
  const auto store = testing::redis_workflow_store(backend);
  for (int round = 0; round < 10; ++round) {
    const std::string name = "etl" + std::to_string(round);
    // Sized beforehand so that each thread writes only its own slot and no lock is needed.
    std::vector<std::string> got(kThreads);
    race([&](int i) -> Result<bool> {
      DROVEK_TRY_ASSIGN(const auto definition,
                        store->get_or_insert_definition(sample_definition(name + "-d" + std::to_string(i), name, 3)));
      got[static_cast<std::size_t>(i)] = definition.id;
      return true;
    });
    // All callers must get the same id. A failed call would leave its slot empty and show up as a
    // second value.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
    EXPECT_EQ(redis_raw(backend, {"ZRANGE", backend.prefix + "wf:def:by_name:" + name, "0", "-1"}).elements.size(), 1u);
    int stored = 0;
    for (int i = 0; i < kThreads; ++i) {
      // Each caller offered its own id under one name and version. The sum over the eight possible
      // keys shows that the losers left no definition hash behind.
      stored += static_cast<int>(
          redis_raw(backend, {"EXISTS", backend.prefix + "wf:def:" + name + "-d" + std::to_string(i)}).integer);
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(store->get_definition_by_name(name, 3).value().value().id, got.front());
  }
}

}  // namespace
}  // namespace drovek
