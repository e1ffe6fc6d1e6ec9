// Submitted runs on every workflow store: the run, its nodes and the jobs of
// its steps stored together, each job stamped on its node and waiting for
// the jobs it names, and a refused submission that stores none of them.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "support/workflow_stores.hpp"

namespace drovek::testing {
namespace {

using namespace workflows;

// Builds one valid submission, a running run with five nodes and four jobs, that the first test
// stores as it is and the second spoils in one way per case. Claims go to the backend directly, so
// the tests see what a worker asking for jobs would get.
class WorkflowSubmissions : public WorkflowStoreTest {
 protected:
  static WorkflowRun running(const std::string& id) {
    WorkflowRun r = run(id, 7);
    r.state = WorkflowRunState::Running;
    r.started_at = 7;
    return r;
  }

  // The entries of waits_for are positions in the submitted job list, not node names or job ids,
  // since ids exist only once the submission is stored. Task name and metadata are derived from
  // the node name, so a test can tell which job ended up on which node.
  static RunJob step_job(const std::string& node_name, std::vector<std::size_t> waits_for,
                         const std::optional<std::string>& namespace_ = std::nullopt) {
    NewJob job = new_job("wq");
    job.task_name = "task_" + node_name;
    job.metadata = "of " + node_name;
    job.namespace_ = namespace_;
    return RunJob{node_name, std::move(job), std::move(waits_for)};
  }

  // a -> (b, c) -> d, and e, a cache hit, which has no job.
  static std::vector<WorkflowNode> diamond_nodes(const std::string& run_id) {
    std::vector<WorkflowNode> nodes;
    for (const char* name : {"a", "b", "c", "d"}) nodes.push_back(node(run_id, name));
    nodes.push_back(node(run_id, "e", WorkflowNodeStatus::CacheHit));
    return nodes;
  }
  // The order matters: a, b, c and d sit at positions 0 to 3, so {1, 2} makes d wait for b and c.
  // Reordering the list changes the graph unless the positions change with it.
  static std::vector<RunJob> diamond_jobs(const std::optional<std::string>& namespace_ = std::nullopt) {
    return {step_job("a", {}, namespace_), step_job("b", {0}, namespace_), step_job("c", {0}, namespace_),
            step_job("d", {1, 2}, namespace_)};
  }

  // Passes a time one second ahead of the clock, so a job scheduled for the present moment counts
  // as due. A failed claim also returns nothing, but it has already marked the test as failed, so
  // an empty result in a passing test means no job was ready.
  std::optional<Job> claim_next(const std::optional<std::string>& namespace_) {
    auto claimed = storage_claim_next(backend(), {"wq"}, now_ms() + 1000, namespace_, {});
    EXPECT_TRUE(claimed.ok()) << claimed.error().to_string();
    return claimed.ok() ? *claimed : std::nullopt;
  }
};
DROVEK_STORAGE_SUITE(WorkflowSubmissions);

TEST_P(WorkflowSubmissions, ARunIsStoredWithItsNodesAndItsJobsEachStampedAndWaitingForTheJobsBeforeIt) {
  const auto ours = store_in("ns1");
  auto ids = ours->insert_submitted_run(running("r"), diamond_nodes("r"), diamond_jobs("ns1"));
  DROVEK_ASSERT_OK(ids);
  // Five nodes but four ids: e brings no job. The ids come back in the order of the submitted
  // jobs, which the position lookups below rely on.
  ASSERT_EQ(ids->size(), 4u);

  EXPECT_EQ(stored_run("r").state, WorkflowRunState::Running);
  auto seen = ours->get_run("r");
  DROVEK_ASSERT_OK(seen);
  EXPECT_TRUE(seen->has_value());
  auto foreign = store_in("ns2")->get_run("r");
  DROVEK_ASSERT_OK(foreign);
  EXPECT_FALSE(foreign->has_value());

  const std::vector<std::string> names{"a", "b", "c", "d"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const WorkflowNode stamped = stored_node("r", names[i]);
    EXPECT_EQ(stamped.job_id, (*ids)[i]);
    EXPECT_EQ(stamped.status, WorkflowNodeStatus::Pending);
    const Job job = get((*ids)[i]);
    EXPECT_EQ(job.task_name, "task_" + names[i]);
    EXPECT_EQ(job.metadata, "of " + names[i]);
    EXPECT_EQ(job.namespace_, "ns1");
  }
  const WorkflowNode cached = stored_node("r", "e");
  EXPECT_EQ(cached.status, WorkflowNodeStatus::CacheHit);
  EXPECT_FALSE(cached.job_id.has_value());

  auto waits = storage_get_dependencies(backend(), (*ids)[3], std::string("ns1"));
  DROVEK_ASSERT_OK(waits);
  // Both lists are sorted because neither the order of the returned dependencies nor that of the
  // generated ids is part of what is checked.
  std::sort(waits->begin(), waits->end());
  std::vector<std::string> expected{(*ids)[1], (*ids)[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*waits, expected);

  // Only the first step's job may run; the others wait for it.
  const std::optional<Job> first = claim_next("ns1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, (*ids)[0]);
  // The first job is claimed but not completed, so b and c still wait for it and d waits for them.
  EXPECT_FALSE(claim_next("ns1").has_value());
}

TEST_P(WorkflowSubmissions, ARefusedSubmissionStoresNoRunNoNodeAndNoJob) {
  // This run is stored without nodes, so the check for an empty node list below holds for the
  // taken id as well.
  DROVEK_ASSERT_OK(store().insert_run(run("taken", 1)));
  const auto confined = store_in("ns1");
  struct Case {
    std::string what;
    const WorkflowStore* store;
    std::string run_id;
    // Receives an otherwise valid submission by reference and breaks one thing in it.
    std::function<void(WorkflowRun&, std::vector<WorkflowNode>&, std::vector<RunJob>&)> change;
    // Left empty where only the refusal matters and the wording is not checked.
    std::string error;
  };
  const std::vector<Case> cases{
      {"a parent outside the namespace", confined.get(), "r1",
       [](WorkflowRun& r, auto&, auto&) { r.parent_run_id = "taken"; }, "parent workflow run not found: taken"},
      {"a taken run id", &store(), "taken", [](auto&, auto&, auto&) {}, ""},
      {"a node named twice", &store(), "r2",
       [](auto&, std::vector<WorkflowNode>& nodes, auto&) { nodes.push_back(node("r2", "b")); }, ""},
      {"a job of no node", &store(), "r3",
       [](auto&, auto&, std::vector<RunJob>& jobs) { jobs.push_back(step_job("x", {0})); },
       "node 'x' not found in workflow run r3"},
      {"a job waiting for a later one", &store(), "r4",
       [](auto&, auto&, std::vector<RunJob>& jobs) { jobs[1].waits_for = {3}; },
       "the job of step 'b' may only wait for the jobs before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkflowRun r = running(c.run_id);
    std::vector<WorkflowNode> nodes = diamond_nodes(c.run_id);
    // The jobs carry the namespace of the store they are submitted through, so a mismatch there
    // cannot be the cause of the refusal.
    std::vector<RunJob> jobs = diamond_jobs(c.store == confined.get() ? std::optional<std::string>("ns1")
                                                                       : std::nullopt);
    c.change(r, nodes, jobs);
    // The change must come before this call, which moves the nodes and jobs away. In the r4 case,
    // b at position 1 now waits for position 3, the later job of d.
    auto refused = c.store->insert_submitted_run(r, std::move(nodes), std::move(jobs));
    ASSERT_FALSE(refused.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error().detail(), c.error);
    }
    auto stored = store().get_run(c.run_id);
    DROVEK_ASSERT_OK(stored);
    // Only the run inserted at the start may exist; the other ids must be absent.
    EXPECT_EQ(stored->has_value(), c.run_id == "taken");
    auto listed = store().list_nodes(c.run_id);
    DROVEK_ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
    // Counts every live job, not just those of this run, so leftovers from an earlier case would
    // show too. In the r3 case four good jobs precede the bad one, and none of them may remain.
    EXPECT_EQ(count_jobs(JobPlace::Live, [](const JobRow&) { return true; }), 0);
    EXPECT_FALSE(claim_next(std::nullopt).has_value());
  }
}

}  // namespace
}  // namespace drovek::testing
