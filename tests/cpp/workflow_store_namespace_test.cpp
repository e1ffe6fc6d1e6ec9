// A store confined to a namespace treats a run of another namespace, or of
// none, exactly as a missing run, on every operation and every backend.
#include <set>

#include "support/workflow_stores.hpp"

namespace drovek::testing {
namespace {

using namespace workflows;

// Exercises one database through three stores: one confined to "a", one confined to "b", and the
// fixture's store() without a namespace. Rows are planted through all three, then store "a" tries
// its operations on runs it doesn't own. The unconfined store acts as witness, because it can see
// rows that "a" would merely hide. An id with no run at all goes through the same checks, which is
// how the tests show that foreign and missing look alike.
class WorkflowNamespaces : public WorkflowStoreTest {};
DROVEK_STORAGE_SUITE(WorkflowNamespaces);

TEST_P(WorkflowNamespaces, ARunOfAnotherNamespaceIsAbsentUnlistedUnchangedAndRefusedAsParent) {
  const StoreHandle a = store_in("a");
  const StoreHandle b = store_in("b");
  // The three runs come from the same helper, so their namespace is set by the store that inserts
  // them; "rn" gets none.
  DROVEK_ASSERT_OK(a->insert_run(run("ra", 10)));
  DROVEK_ASSERT_OK(b->insert_run(run("rb", 20)));
  DROVEK_ASSERT_OK(store().insert_run(run("rn", 30)));
  for (const std::string id : {"ra", "rb", "rn"}) {
    WorkflowNode n = node(id, "x", WorkflowNodeStatus::Running);
    // With a running node and a matching job id, the result recorded for "job" further down isn't
    // turned away over the job, which leaves the namespace as the reason.
    n.job_id = "job";
    DROVEK_ASSERT_OK(store().insert_node(n));
  }
  WorkflowRun child = run("ca", 40);
  child.parent_run_id = "ra";
  DROVEK_ASSERT_OK(a->insert_run(child));

  // Its own runs: present, listed and changed.
  auto own = a->check_run_namespace("ra");
  DROVEK_ASSERT_OK(own);
  // The check answers true for a run outside the namespace, so false here means the run is the
  // store's own.
  EXPECT_FALSE(*own);
  auto own_node = a->get_node("ra", "x");
  DROVEK_ASSERT_OK(own_node);
  EXPECT_TRUE(own_node->has_value());
  DROVEK_ASSERT_OK(a->set_node_job_id("ra", "x", "job2"));
  EXPECT_EQ(stored_node("ra", "x").job_id, "job2");
  const auto ids = [](const Result<std::vector<WorkflowRun>>& runs) {
    std::set<std::string> out;
    EXPECT_TRUE(runs.ok()) << runs.error().to_string();
    if (runs.ok())
      for (const WorkflowRun& r : *runs) out.insert(r.id);
    return out;
  };
  EXPECT_EQ(ids(a->list_runs({}, 10, 0)), (std::set<std::string>{"ra", "ca"}));
  EXPECT_EQ(ids(a->list_runs_after({}, 10, std::nullopt)), (std::set<std::string>{"ra", "ca"}));
  EXPECT_EQ(ids(a->list_child_runs("ra")), (std::set<std::string>{"ca"}));
  // The store without a namespace sees every run.
  EXPECT_EQ(ids(store().list_runs({}, 10, 0)), (std::set<std::string>{"ra", "rb", "rn", "ca"}));
  auto unconfined = store().check_run_namespace("rb");
  DROVEK_ASSERT_OK(unconfined);
  EXPECT_FALSE(*unconfined);

  for (const std::string foreign : {"rb", "rn", "missing"}) {
    SCOPED_TRACE(foreign);
    // There is no row to read for "missing", so blank records stand in and are not compared later.
    const WorkflowRun run_before = foreign == "missing" ? WorkflowRun{} : stored_run(foreign);
    const WorkflowNode node_before = foreign == "missing" ? WorkflowNode{} : stored_node(foreign, "x");

    auto outside = a->check_run_namespace(foreign);
    DROVEK_ASSERT_OK(outside);
    EXPECT_TRUE(*outside);
    auto got_run = a->get_run(foreign);
    DROVEK_ASSERT_OK(got_run);
    EXPECT_FALSE(got_run->has_value());
    EXPECT_TRUE(ids(a->list_child_runs(foreign)).empty());

    WorkflowRun orphan = run("child-of-" + foreign, 50);
    orphan.parent_run_id = foreign;
    auto refused = a->insert_run(orphan);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().to_string(), "parent workflow run not found: " + foreign);

    // The two unconditional updates report success although they match no run; the comparison with
    // run_before shows that they wrote nothing. The conditional change reports the same through
    // its false result.
    DROVEK_ASSERT_OK(a->update_run_state(foreign, WorkflowRunState::Failed, "x", 99));
    DROVEK_ASSERT_OK(a->set_run_completed_at(foreign, 99));
    const std::vector<WorkflowRunState> pending = {WorkflowRunState::Pending};
    auto changed = a->change_run_state(foreign, pending, WorkflowRunState::Failed, std::nullopt, 99);
    DROVEK_ASSERT_OK(changed);
    EXPECT_FALSE(*changed);

    auto got_node = a->get_node(foreign, "x");
    DROVEK_ASSERT_OK(got_node);
    EXPECT_FALSE(got_node->has_value());
    auto listed = a->list_nodes(foreign);
    DROVEK_ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
    auto children = a->list_fan_out_children(foreign, "");
    DROVEK_ASSERT_OK(children);
    EXPECT_TRUE(children->empty());

    // Setting a status reports the node as not found, whereas the inserts further down name the
    // run.
    auto set = a->set_node_status(foreign, "x", WorkflowNodeStatus::Skipped);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(set.error().to_string(), "node 'x' not found in workflow run " + foreign);
    EXPECT_FALSE(a->complete_node(foreign, "x", 5, "h").ok());
    // These operations treat a lost condition as a normal answer, so a foreign run gives false and
    // not an error.
    for (const Result<bool>& conditional :
         {a->finish_node_if_not_terminal(foreign, "x", true, std::nullopt, 5),
          a->record_node_result(foreign, "x", "job", false, std::nullopt, "e", 5),
          a->claim_fan_out_parent(foreign, "x", 2, 5)}) {
      DROVEK_ASSERT_OK(conditional);
      EXPECT_FALSE(*conditional);
    }

    auto inserted = a->insert_node(node(foreign, "y"));
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().to_string(), "workflow run not found: " + foreign);
    // The first node belongs to the store's own run and would be accepted alone. The foreign
    // second one must sink the whole batch, so f[0] may not be left behind.
    auto fanned = a->insert_fan_out_nodes({node("ra", "f[0]"), node(foreign, "f[1]")});
    ASSERT_FALSE(fanned.ok());
    EXPECT_EQ(fanned.error().to_string(), "workflow run not found: " + foreign);
    // Read through the unconfined store, so an empty answer means the node was never written, not
    // that it is hidden.
    auto partial = store().get_node("ra", "f[0]");
    DROVEK_ASSERT_OK(partial);
    EXPECT_FALSE(partial->has_value());

    if (foreign != "missing") {
      EXPECT_EQ(stored_run(foreign), run_before);
      EXPECT_EQ(stored_node(foreign, "x"), node_before);
      auto no_y = store().get_node(foreign, "y");
      DROVEK_ASSERT_OK(no_y);
      EXPECT_FALSE(no_y->has_value());
    }
    auto no_orphan = store().get_run("child-of-" + foreign);
    DROVEK_ASSERT_OK(no_orphan);
    EXPECT_FALSE(no_orphan->has_value());
  }
}

// Only a confined store checks the parent: here the unknown id is accepted and stored as given.
TEST_P(WorkflowNamespaces, AStoreWithoutANamespaceAcceptsAParentThatNamesNoRun) {
  WorkflowRun orphan = run("orphan", 1);
  orphan.parent_run_id = "nowhere";
  DROVEK_ASSERT_OK(store().insert_run(orphan));
  EXPECT_EQ(stored_run("orphan").parent_run_id, "nowhere");
  auto outside = store().check_run_namespace("nowhere");
  DROVEK_ASSERT_OK(outside);
  // Without a namespace nothing lies outside, so even an id with no run gives false, where the
  // confined store gave true for "missing".
  EXPECT_FALSE(*outside);
}

}  // namespace
}  // namespace drovek::testing
