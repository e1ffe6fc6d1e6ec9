// Nodes on every workflow store: inserts that refuse an existing node and
// fan-outs that store all or nothing, the prefix listing of fan-out
// children, the setters, and the conditional updates that let exactly one
// of several racing callers change a node (a gate's decision among them).
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/workflow_stores.hpp"

namespace drovek::testing {
namespace {

using namespace workflows;

// Runs each test against the store its parameter supplies, with one run named r as the home for
// the test's nodes. Most tests follow one path: insert a node whose fields are known, make a
// single store call, apply the expected change to a local copy, then compare the stored node with
// that copy as a whole, so a field written by mistake fails as surely as one left out. Conditional
// updates answer on two levels: the outer result says whether the call worked, the inner bool
// whether this caller's change was taken. The racing tests lean on a shared helper that starts
// eight threads together and returns the index of the winner, from which the test works out what
// the node must now hold.
class WorkflowNodes : public WorkflowStoreTest {
 protected:
  void SetUp() override {
    WorkflowStoreTest::SetUp();
    // A skip or a fatal failure inside the base set-up returns from that function alone, so it has
    // to be checked again here; otherwise the insert below would run without a usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    DROVEK_ASSERT_OK(store().insert_run(run("r", 1)));
  }

  // A node of run r that has been through a good deal: finished, with a
  // job, a result hash and an error.
  static WorkflowNode worn(const std::string& name, WorkflowNodeStatus status = WorkflowNodeStatus::Completed) {
    // The optional fields set here hold values that the tests never write themselves, such as
    // completed_at 5 against the 9 and 12 passed later. A call that clears or overwrites a field
    // it should leave alone therefore shows up in the whole-node comparison.
    WorkflowNode n = node("r", name, status);
    // The tests that record results rely on this id: a report from j1 comes from the node's own
    // job, while one from j0 or j2 does not.
    n.job_id = "j1";
    n.result_hash = "old-hash";
    n.started_at = 3;
    n.completed_at = 5;
    n.error = "old error";
    return n;
  }

  std::set<std::string> names(const Result<std::vector<WorkflowNode>>& nodes) {
    // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
    // has one. A failed listing comes back as an empty set, but the failure is recorded here, so a
    // test expecting an empty set cannot pass by accident.
    EXPECT_TRUE(nodes.ok()) << nodes.error().to_string();
    // A set drops the order of the listing and merges duplicates, so callers check which names are
    // there and nothing about how they are sorted.
    std::set<std::string> out;
    if (nodes.ok())
      for (const WorkflowNode& n : *nodes) out.insert(n.node_name);
    return out;
  }

  static const std::vector<WorkflowNodeStatus>& all_statuses() {
    // Tests loop over this list to cover the status rules, and nothing ties it to the enum: a
    // status added there goes untested until it is added here too.
    static const std::vector<WorkflowNodeStatus> statuses = {
        WorkflowNodeStatus::Pending,         WorkflowNodeStatus::Ready,       WorkflowNodeStatus::Running,
        WorkflowNodeStatus::Completed,       WorkflowNodeStatus::Failed,      WorkflowNodeStatus::Skipped,
        WorkflowNodeStatus::WaitingApproval, WorkflowNodeStatus::CacheHit,    WorkflowNodeStatus::Compensating,
        WorkflowNodeStatus::Compensated,     WorkflowNodeStatus::CompensationFailed};
    return statuses;
  }

  // Eight threads make one conditional change at once, thread i through
  // `change(i)`; the index of the one whose change was taken, after
  // checking that exactly one was.
  int one_of_eight_threads_wins(const std::function<Result<bool>(int)>& change) {
    constexpr int kThreads = 8;
    // No thread makes its call until all eight have arrived, which makes the calls overlap instead
    // of running in the order the threads were started.
    std::barrier start(kThreads);
    std::atomic<int> winners = 0;
    std::atomic<int> winner = -1;
    {
      // The jthreads join when this vector goes out of scope. That must happen before the counters
      // are read below, and while the barrier and the counters, which the threads hold by
      // reference, are still alive.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto changed = change(i);
          EXPECT_TRUE(changed.ok()) << changed.error().to_string();
          if (changed.ok() && *changed) {
            // The count is kept apart from the index because a second winner would simply
            // overwrite the index, and the double win would go unnoticed.
            ++winners;
            winner = i;
          }
        });
      }
    }
    EXPECT_EQ(winners.load(), 1);
    // With no winner this is -1. Since -1 % 2 is -1 and not 0, callers then take their odd branch,
    // but the test has already failed on the count above.
    return winner.load();
  }
};
DROVEK_STORAGE_SUITE(WorkflowNodes);

TEST_P(WorkflowNodes, NodesReadBackWithEveryFieldAndWithNone) {
  WorkflowNode full = worn("full", WorkflowNodeStatus::CompensationFailed);
  // Zero is a real count and has to come back as 0, not as an absent value.
  full.fan_out_count = 0;
  full.fan_in_data = R"({"merge": "list"})";
  full.compensation_job_id = "cj";
  full.compensation_started_at = 7;
  full.compensation_completed_at = 8;
  full.compensation_error = "undo failed";
  DROVEK_ASSERT_OK(store().insert_node(full));
  DROVEK_ASSERT_OK(store().insert_node(node("r", "bare")));
  EXPECT_EQ(stored_node("r", "full"), full);
  EXPECT_EQ(stored_node("r", "bare"), node("r", "bare"));
  EXPECT_EQ(names(store().list_nodes("r")), (std::set<std::string>{"full", "bare"}));
  // Looking up an unknown node is a successful call with an empty optional. In the same way,
  // listing an unknown run below succeeds with no nodes.
  auto missing = store().get_node("r", "nothing");
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(names(store().list_nodes("other")).empty());
}

TEST_P(WorkflowNodes, ASecondInsertOfAnExistingNodeFailsAndLeavesTheFirst) {
  const WorkflowNode first = worn("a", WorkflowNodeStatus::Running);
  DROVEK_ASSERT_OK(store().insert_node(first));
  WorkflowNode second = node("r", "a", WorkflowNodeStatus::Failed);
  // The second node brings an id of its own, so what makes it a duplicate is its run and name.
  second.id = "another id";
  second.error = "should not land";
  EXPECT_FALSE(store().insert_node(second).ok());
  EXPECT_EQ(stored_node("r", "a"), first);

  // A fan-out naming an existing node, or one name twice, stores nothing.
  const std::vector<std::vector<WorkflowNode>> refused = {
      {node("r", "p[0]"), node("r", "p[1]"), second},
      {node("r", "p[0]"), node("r", "p[1]"), node("r", "p[1]")},
  };
  // In both lists the offending entry comes last, behind two good children. A store that wrote
  // entries as it went would leave p[0] behind, and the listing would no longer be just a.
  for (const auto& nodes : refused) {
    EXPECT_FALSE(store().insert_fan_out_nodes(nodes).ok());
    EXPECT_EQ(names(store().list_nodes("r")), (std::set<std::string>{"a"}));
    EXPECT_EQ(stored_node("r", "a"), first);
  }
  // The same two children now go in, which shows that the refused attempts left nothing behind
  // that blocks their names.
  DROVEK_ASSERT_OK(store().insert_fan_out_nodes({node("r", "p[0]"), node("r", "p[1]")}));
  EXPECT_EQ(names(store().list_nodes("r")), (std::set<std::string>{"a", "p[0]", "p[1]"}));
  // A fan-out of no nodes is a success, not an error.
  DROVEK_ASSERT_OK(store().insert_fan_out_nodes({}));
}

TEST_P(WorkflowNodes, FanOutChildrenAreTheRunsNodesWhoseNameBeginsWithThePrefixByteForByte) {
  DROVEK_ASSERT_OK(store().insert_run(run("r2", 1)));
  // The names are near misses for pattern matching. In SQL LIKE, _ and % are wildcards, so an
  // unescaped a_b[ would also take axb[0], and a%[ would also take ab%[0]. In GLOB, [ opens a
  // character class. P[0] catches matching that ignores case, and the accented letter takes more
  // than one byte in UTF-8.
  for (const std::string name :
       {"p", "p[0]", "p[1]", "p[", "p2", "P[0]", "xp[0]", "a_b[0]", "axb[0]", "a%[0]", "ab%[0]", "\u00e9[0]"}) {
    DROVEK_ASSERT_OK(store().insert_node(node("r", name)));
  }
  // This name would match the prefix p[ too, but it belongs to another run and must not appear in
  // the listings of r.
  DROVEK_ASSERT_OK(store().insert_node(node("r2", "p[9]")));
  struct Case {
    std::string prefix;
    std::set<std::string> names;
  };
  // The node named p[ counts as its own child, because a name equal to the prefix also begins with
  // it; p, p2 and xp[0] do not.
  for (const Case& c : std::vector<Case>{{"p[", {"p[0]", "p[1]", "p["}},
                                         {"a_b[", {"a_b[0]"}},
                                         {"a%[", {"a%[0]"}},
                                         {"P[", {"P[0]"}},
                                         {"\u00e9[", {"\u00e9[0]"}},
                                         {"q[", {}}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(names(store().list_fan_out_children("r", c.prefix)), c.names);
  }
  // An empty prefix matches the twelve nodes of r and still leaves out the one in r2.
  EXPECT_EQ(names(store().list_fan_out_children("r", "")).size(), 12u);
}

TEST_P(WorkflowNodes, JobIdsAreStampedTogetherAndNoneWhenANodeIsMissing) {
  DROVEK_ASSERT_OK(store().insert_fan_out_nodes({node("r", "p[0]"), node("r", "p[1]")}));
  DROVEK_ASSERT_OK(store().set_node_job_ids("r", {{"p[0]", "j0"}, {"p[1]", "j1"}}));
  // An empty batch succeeds and leaves the ids just stamped in place.
  DROVEK_ASSERT_OK(store().set_node_job_ids("r", {}));
  EXPECT_EQ(stored_node("r", "p[0]").job_id, "j0");
  EXPECT_EQ(stored_node("r", "p[1]").job_id, "j1");

  // The missing node stands between two existing ones, so the old ids must survive both on the
  // entry before the failure and on the one after it.
  const Status missing = store().set_node_job_ids("r", {{"p[0]", "k0"}, {"p[2]", "k2"}, {"p[1]", "k1"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "node 'p[2]' not found in workflow run r");
  EXPECT_EQ(stored_node("r", "p[0]").job_id, "j0");
  EXPECT_EQ(stored_node("r", "p[1]").job_id, "j1");
  // A node is looked up within its run: p[0] exists in r, yet it is missing for the run named
  // other.
  EXPECT_FALSE(store().set_node_job_ids("other", {{"p[0]", "k0"}}).ok());
}

TEST_P(WorkflowNodes, SettersWriteTheirFieldsOverAnyStatusAndFailForAMissingNode) {
  // One row of the table: apply makes the store call, and expect makes the same change to a local
  // copy of the node. Whatever expect leaves alone is thereby claimed to stay as it was.
  struct Case {
    std::string what;
    std::function<Status(const WorkflowStore&, const std::string& node_name)> apply;
    std::function<void(WorkflowNode&)> expect;
  };
  const std::vector<Case> cases = {
      {"job id", [](const WorkflowStore& s, const std::string& n) { return s.set_node_job_id("r", n, "j9"); },
       [](WorkflowNode& n) { n.job_id = "j9"; }},
      {"job ids", [](const WorkflowStore& s, const std::string& n) { return s.set_node_job_ids("r", {{n, "j9"}}); },
       [](WorkflowNode& n) { n.job_id = "j9"; }},
      {"running", [](const WorkflowStore& s, const std::string& n) { return s.set_node_running("r", n, 11); },
       [](WorkflowNode& n) {
         // Starting a node again does not wipe its past: the old completed_at, hash and error stay
         // beside the new started_at.
         n.status = WorkflowNodeStatus::Running;
         n.started_at = 11;
       }},
      {"fan-out count 0",
       [](const WorkflowStore& s, const std::string& n) { return s.set_node_fan_out_count("r", n, 0); },
       [](WorkflowNode& n) {
         // Storing the count also moves the node to Running, while started_at keeps its 3.
         n.status = WorkflowNodeStatus::Running;
         n.fan_out_count = 0;
       }},
      {"complete with a hash",
       [](const WorkflowStore& s, const std::string& n) { return s.complete_node("r", n, 12, "h"); },
       [](WorkflowNode& n) {
         n.status = WorkflowNodeStatus::Completed;
         n.completed_at = 12;
         n.result_hash = "h";
         n.error.reset();
       }},
      {"complete without a hash clears it",
       [](const WorkflowStore& s, const std::string& n) { return s.complete_node("r", n, 12, std::nullopt); },
       [](WorkflowNode& n) {
         n.status = WorkflowNodeStatus::Completed;
         n.completed_at = 12;
         // A missing hash is written as missing. It does not mean "leave the stored one", so
         // old-hash must be gone.
         n.result_hash.reset();
         n.error.reset();
       }},
      {"fail keeps completed_at", [](const WorkflowStore& s, const std::string& n) { return s.fail_node("r", n, "bad"); },
       [](WorkflowNode& n) {
         // The result hash stays as well; a failure replaces nothing but the status and the error.
         n.status = WorkflowNodeStatus::Failed;
         n.error = "bad";
       }},
      {"status",
       [](const WorkflowStore& s, const std::string& n) {
         return s.set_node_status("r", n, WorkflowNodeStatus::WaitingApproval);
       },
       [](WorkflowNode& n) { n.status = WorkflowNodeStatus::WaitingApproval; }},
      {"compensating",
       [](const WorkflowStore& s, const std::string& n) { return s.set_node_compensating("r", n, "cj", 13); },
       [](WorkflowNode& n) {
         // The compensation fields stand beside the ordinary ones, so the node's own job id j1 and
         // its old error survive.
         n.status = WorkflowNodeStatus::Compensating;
         n.compensation_job_id = "cj";
         n.compensation_started_at = 13;
       }},
      {"compensated",
       [](const WorkflowStore& s, const std::string& n) { return s.set_node_compensated("r", n, 14); },
       [](WorkflowNode& n) {
         n.status = WorkflowNodeStatus::Compensated;
         n.compensation_completed_at = 14;
       }},
      {"compensation failed",
       [](const WorkflowStore& s, const std::string& n) {
         return s.set_node_compensation_failed("r", n, "undo failed", 15);
       },
       [](WorkflowNode& n) {
         n.status = WorkflowNodeStatus::CompensationFailed;
         n.compensation_completed_at = 15;
         // The undo error has a field of its own, and the error the node had before is kept.
         n.compensation_error = "undo failed";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case gets a fresh node, n0 to n10, so the changes of one case cannot hide or cause
    // those of the next.
    const std::string name = "n" + std::to_string(i);
    WorkflowNode expected = worn(name);
    DROVEK_ASSERT_OK(store().insert_node(expected));
    // The node starts out Completed, so this also shows that these setters, unlike the conditional
    // updates further down, do not look at the current status.
    DROVEK_ASSERT_OK(c.apply(store(), name));
    c.expect(expected);
    EXPECT_EQ(stored_node("r", name), expected);

    // The same call on an unknown name has to fail with the message that names the node and the
    // run.
    const Status missing = c.apply(store(), "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(missing.error().to_string(), "node 'missing' not found in workflow run r");
  }
  // A setter written as an upsert would have created the node during the loop; this checks that
  // none did.
  auto none = store().get_node("r", "missing");
  DROVEK_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(WorkflowNodes, AFinishChangesOnlyANodeNotYetSettledAndOnlyOnce) {
  for (const WorkflowNodeStatus status : all_statuses()) {
    for (const bool succeeded : {true, false}) {
      const std::string name = std::string(node_status_text(status)) + (succeeded ? "+ok" : "+failed");
      SCOPED_TRACE(name);
      // Eleven statuses with two outcomes make 22 nodes, each under its own name, so every pair
      // starts from an untouched node.
      WorkflowNode expected = worn(name, status);
      DROVEK_ASSERT_OK(store().insert_node(expected));
      auto finished = store().finish_node_if_not_terminal("r", name, succeeded, std::nullopt, 9);
      DROVEK_ASSERT_OK(finished);
      EXPECT_EQ(*finished, !is_settled(status));
      // Success clears the error but keeps old-hash, because this call carries no hash. That
      // differs from complete_node, where a missing hash clears the stored one.
      if (*finished && succeeded) {
        expected.status = WorkflowNodeStatus::Completed;
        expected.completed_at = 9;
        expected.error.reset();
      } else if (*finished) {
        expected.status = WorkflowNodeStatus::Failed;
        // The text the store falls back on when a failure comes without an error. A failure also
        // leaves completed_at at 5.
        expected.error = "fan-out child failed";
      }
      EXPECT_EQ(stored_node("r", name), expected);
      // By now the node is settled, either from the start or through the first call. The second
      // call has the opposite outcome and other values, so a write that slipped through would
      // change the stored node.
      auto again = store().finish_node_if_not_terminal("r", name, !succeeded, "late", 10);
      DROVEK_ASSERT_OK(again);
      EXPECT_FALSE(*again);
      EXPECT_EQ(stored_node("r", name), expected);
    }
  }
  // This node never had a completed_at, which shows that a failure does not set one; the worn
  // nodes above could only show that an old one is kept.
  DROVEK_ASSERT_OK(store().insert_node(node("r", "with error", WorkflowNodeStatus::Running)));
  auto failed = store().finish_node_if_not_terminal("r", "with error", false, "child 3 failed", 9);
  DROVEK_ASSERT_OK(failed);
  EXPECT_TRUE(*failed);
  EXPECT_EQ(stored_node("r", "with error").error, "child 3 failed");
  EXPECT_EQ(stored_node("r", "with error").completed_at, std::nullopt);
  // For a conditional update a missing node is an untaken change, so the answer is false and not
  // the error the setters give.
  auto missing = store().finish_node_if_not_terminal("r", "missing", true, std::nullopt, 9);
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(WorkflowNodes, EightThreadsFinishingOneNodeGetExactlyOneTrue) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "n" + std::to_string(round);
    DROVEK_ASSERT_OK(store().insert_node(node("r", name, WorkflowNodeStatus::Running)));
    const int winner = one_of_eight_threads_wins([&](int i) {
      // Each thread leaves a mark: even ones succeed with their index as the instant, odd ones
      // fail with their index in the error. If thread 4 wins, the node is Completed at 4; if
      // thread 3 wins, it is Failed with "thread 3".
      return store().finish_node_if_not_terminal("r", name, i % 2 == 0, "thread " + std::to_string(i), i);
    });
    const WorkflowNode finished = stored_node("r", name);
    if (winner % 2 == 0) {
      EXPECT_EQ(finished.status, WorkflowNodeStatus::Completed);
      EXPECT_EQ(finished.completed_at, winner);
    } else {
      EXPECT_EQ(finished.status, WorkflowNodeStatus::Failed);
      EXPECT_EQ(finished.error, "thread " + std::to_string(winner));
    }
  }
}

TEST_P(WorkflowNodes, AGateIsDecidedOnlyWhileItWaitsAndOnlyOnce) {
  for (const WorkflowNodeStatus status : all_statuses()) {
    for (const bool approved : {true, false}) {
      const std::string name = std::string(node_status_text(status)) + (approved ? "+approved" : "+rejected");
      SCOPED_TRACE(name);
      WorkflowNode expected = worn(name, status);
      DROVEK_ASSERT_OK(store().insert_node(expected));
      auto decided = store().decide_gate("r", name, approved, "over budget", 9);
      DROVEK_ASSERT_OK(decided);
      // Narrower than the rule for finishing a node: a Running node can still be finished, but it
      // cannot be decided.
      EXPECT_EQ(*decided, status == WorkflowNodeStatus::WaitingApproval);
      if (*decided && approved) {
        expected.status = WorkflowNodeStatus::Completed;
        expected.completed_at = 9;
        expected.error.reset();
        // Approval drops the old result hash, which finish_node_if_not_terminal keeps, and the
        // reason passed along with it is not stored.
        expected.result_hash.reset();
      } else if (*decided) {
        expected.status = WorkflowNodeStatus::Failed;
        // The reason becomes the node's error on a rejection, while completed_at and the hash stay
        // as they were.
        expected.error = "over budget";
      }
      EXPECT_EQ(stored_node("r", name), expected);
      // The reversed decision checks that a later caller cannot overturn the first one.
      auto again = store().decide_gate("r", name, !approved, "late", 10);
      DROVEK_ASSERT_OK(again);
      EXPECT_FALSE(*again);
      EXPECT_EQ(stored_node("r", name), expected);
    }
  }
  const WorkflowNode waiting = worn("waiting", WorkflowNodeStatus::WaitingApproval);
  DROVEK_ASSERT_OK(store().insert_node(waiting));
  // Three ways to miss the gate: a wrong node, a wrong run, and the right names through the store
  // of namespace a. All of them answer false without an error, and the gate goes on waiting.
  for (const Result<bool>& refused : {store().decide_gate("r", "missing", true, "", 9),
                                      store().decide_gate("elsewhere", "waiting", true, "", 9),
                                      store_in("a")->decide_gate("r", "waiting", true, "", 9)}) {
    DROVEK_ASSERT_OK(refused);
    EXPECT_FALSE(*refused);
  }
  EXPECT_EQ(stored_node("r", "waiting"), waiting);
}

// The engine skips a waiting gate once its run failed around it: only while
// it still waits, so that of a skip and a decision one is taken.
TEST_P(WorkflowNodes, AGateIsSkippedOnlyWhileItWaits) {
  for (const WorkflowNodeStatus status : all_statuses()) {
    const std::string name(node_status_text(status));
    SCOPED_TRACE(name);
    WorkflowNode expected = worn(name, status);
    DROVEK_ASSERT_OK(store().insert_node(expected));
    auto skipped = store().skip_waiting_gate("r", name);
    DROVEK_ASSERT_OK(skipped);
    EXPECT_EQ(*skipped, status == WorkflowNodeStatus::WaitingApproval);
    // A skip changes the status alone; the error, the hash and completed_at stay.
    if (*skipped) expected.status = WorkflowNodeStatus::Skipped;
    EXPECT_EQ(stored_node("r", name), expected);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "raced" + std::to_string(round);
    DROVEK_ASSERT_OK(store().insert_node(node("r", name, WorkflowNodeStatus::WaitingApproval)));
    const int winner = one_of_eight_threads_wins([&](int i) {
      // Skips and approvals compete for the same gate: a win by thread 2 must leave it Skipped, a
      // win by thread 5 Completed.
      return i % 2 == 0 ? store().skip_waiting_gate("r", name) : store().decide_gate("r", name, true, "", i);
    });
    EXPECT_EQ(stored_node("r", name).status,
              winner % 2 == 0 ? WorkflowNodeStatus::Skipped : WorkflowNodeStatus::Completed);
  }
  const Result<bool> missing = store().skip_waiting_gate("r", "missing");
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(WorkflowNodes, EightThreadsDecidingOneGateGetExactlyOneTrue) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "g" + std::to_string(round);
    DROVEK_ASSERT_OK(store().insert_node(node("r", name, WorkflowNodeStatus::WaitingApproval)));
    const int winner = one_of_eight_threads_wins(
        [&](int i) { return store().decide_gate("r", name, i % 2 == 0, "thread " + std::to_string(i), i); });
    const WorkflowNode decided = stored_node("r", name);
    if (winner % 2 == 0) {
      EXPECT_EQ(decided.status, WorkflowNodeStatus::Completed);
      EXPECT_EQ(decided.completed_at, winner);
      // The approving thread passed a text as well, so this shows that an approval does not store
      // it.
      EXPECT_EQ(decided.error, std::nullopt);
    } else {
      EXPECT_EQ(decided.status, WorkflowNodeStatus::Failed);
      EXPECT_EQ(decided.error, "thread " + std::to_string(winner));
    }
  }
}

TEST_P(WorkflowNodes, ANodeResultLandsOnlyFromTheNodesOwnJobWhileTheNodeIsUnsettled) {
  WorkflowNode expected = worn("a", WorkflowNodeStatus::Running);
  DROVEK_ASSERT_OK(store().insert_node(expected));

  // The node carries j1, so a report from j0 comes from a job that is not its own and must change
  // nothing, even though the node is still running.
  auto stale = store().record_node_result("r", "a", "j0", true, "h", std::nullopt, 9);
  DROVEK_ASSERT_OK(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(stored_node("r", "a"), expected);

  auto recorded = store().record_node_result("r", "a", "j1", true, "new-hash", std::nullopt, 9);
  DROVEK_ASSERT_OK(recorded);
  EXPECT_TRUE(*recorded);
  expected.status = WorkflowNodeStatus::Completed;
  expected.completed_at = 9;
  expected.result_hash = "new-hash";
  expected.error.reset();
  EXPECT_EQ(stored_node("r", "a"), expected);
  // The job is the right one this time, but the node is settled, so its first result stands.
  auto twice = store().record_node_result("r", "a", "j1", false, std::nullopt, "late", 10);
  DROVEK_ASSERT_OK(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(stored_node("r", "a"), expected);

  // A success without a hash clears the one stored; a failure keeps the
  // hash and completed_at and writes its error.
  struct Case {
    std::string name;
    bool succeeded;
    std::function<void(WorkflowNode&)> expect;
  };
  for (const Case& c : std::vector<Case>{{"ok without hash", true,
                                          [](WorkflowNode& n) {
                                            n.status = WorkflowNodeStatus::Completed;
                                            n.completed_at = 9;
                                            n.result_hash.reset();
                                            n.error.reset();
                                          }},
                                         {"failed", false, [](WorkflowNode& n) {
                                            n.status = WorkflowNodeStatus::Failed;
                                            n.error = "boom";
                                          }}}) {
    SCOPED_TRACE(c.name);
    // A waiting node counts as unsettled too, so a result from its own job is accepted here just
    // as it is for a running one.
    WorkflowNode before = worn(c.name, WorkflowNodeStatus::WaitingApproval);
    DROVEK_ASSERT_OK(store().insert_node(before));
    // Both cases pass the text "boom": the failure stores it, while the success ignores it and
    // clears the old error.
    auto changed = store().record_node_result("r", c.name, "j1", c.succeeded, std::nullopt, "boom", 9);
    DROVEK_ASSERT_OK(changed);
    EXPECT_TRUE(*changed);
    c.expect(before);
    EXPECT_EQ(stored_node("r", c.name), before);
  }
  auto missing = store().record_node_result("r", "missing", "j1", true, std::nullopt, std::nullopt, 9);
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(WorkflowNodes, SuccessesRecordedTogetherLandAsOneByOne) {
  const WorkflowNode settled = worn("settled", WorkflowNodeStatus::Failed);
  DROVEK_ASSERT_OK(store().insert_node(settled));
  // The apostrophe in the third name also puts a quote character through the batch call.
  for (const char* name : {"a", "b", "other's"}) DROVEK_ASSERT_OK(store().insert_node(worn(name, WorkflowNodeStatus::Running)));

  auto taken = store().record_node_successes(
      "r", {{"a", "j1", "ha"}, {"b", "j1", std::nullopt}, {"other's", "j2", "h"}, {"settled", "j1", "h"}, {"missing", "j1", "h"}},
      9);
  DROVEK_ASSERT_OK(taken);
  // One flag per entry, in the order given. The last three are refused for a foreign job, a
  // settled node and a missing node. Unlike a fan-out insert or a batch of job ids, refused
  // entries do not undo the accepted ones.
  EXPECT_EQ(*taken, (std::vector<bool>{true, true, false, false, false}));
  for (const auto& [name, hash] : std::vector<std::pair<std::string, std::optional<std::string>>>{{"a", "ha"}, {"b", std::nullopt}}) {
    WorkflowNode expected = worn(name, WorkflowNodeStatus::Completed);
    expected.completed_at = 9;
    // For b this is empty, so the old hash has to be cleared just as in a single recorded success.
    expected.result_hash = hash;
    expected.error.reset();
    EXPECT_EQ(stored_node("r", name), expected);
  }
  EXPECT_EQ(stored_node("r", "other's"), worn("other's", WorkflowNodeStatus::Running));
  EXPECT_EQ(stored_node("r", "settled"), settled);

  auto none = store().record_node_successes("r", {}, 9);
  DROVEK_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // Node a exists in r only, so the entry is answered with false under another run, and the call
  // itself still succeeds.
  auto foreign = store().record_node_successes("elsewhere", {{"a", "j1", "h"}}, 9);
  DROVEK_ASSERT_OK(foreign);
  EXPECT_EQ(*foreign, std::vector<bool>{false});
}

TEST_P(WorkflowNodes, AJobIsClaimedOnceAndOnlyByAnUnsettledNodeWithoutOne) {
  for (const WorkflowNodeStatus status : all_statuses()) {
    const std::string name(node_status_text(status));
    SCOPED_TRACE(name);
    // A plain node and not a worn one, because a worn node already holds j1 and could not be
    // claimed in any status.
    WorkflowNode expected = node("r", name, status);
    DROVEK_ASSERT_OK(store().insert_node(expected));
    auto claimed = store().claim_node_job("r", name, "j1");
    DROVEK_ASSERT_OK(claimed);
    EXPECT_EQ(*claimed, !is_settled(status));
    if (!is_settled(status)) expected.job_id = "j1";
    EXPECT_EQ(stored_node("r", name), expected);
    // Refused for one of two reasons: the node was settled from the start, or it now holds j1,
    // which j2 must not replace.
    auto again = store().claim_node_job("r", name, "j2");
    DROVEK_ASSERT_OK(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(stored_node("r", name), expected);
  }
  auto missing = store().claim_node_job("r", "missing", "j1");
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
  auto foreign = store().claim_node_job("elsewhere", "pending", "j1");
  DROVEK_ASSERT_OK(foreign);
  EXPECT_FALSE(*foreign);
}

TEST_P(WorkflowNodes, AFanOutParentIsClaimedOnceAndOnlyFromPendingOrReady) {
  for (const WorkflowNodeStatus status : all_statuses()) {
    const std::string name(node_status_text(status));
    SCOPED_TRACE(name);
    WorkflowNode expected = node("r", name, status);
    DROVEK_ASSERT_OK(store().insert_node(expected));
    auto claimed = store().claim_fan_out_parent("r", name, 4, 20);
    DROVEK_ASSERT_OK(claimed);
    const bool claimable = status == WorkflowNodeStatus::Pending || status == WorkflowNodeStatus::Ready;
    EXPECT_EQ(*claimed, claimable);
    if (claimable) {
      // The claim writes the status, the child count and the start together, so a caller that gets
      // true needs no further call to mark the parent as running.
      expected.status = WorkflowNodeStatus::Running;
      expected.fan_out_count = 4;
      expected.started_at = 20;
    }
    EXPECT_EQ(stored_node("r", name), expected);
    // The first claim moved the node to Running, out of the claimable statuses. The values 4 and
    // 20 must therefore survive the 7 and 30 offered here.
    auto again = store().claim_fan_out_parent("r", name, 7, 30);
    DROVEK_ASSERT_OK(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(stored_node("r", name), expected);
  }
  auto missing = store().claim_fan_out_parent("r", "missing", 1, 1);
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace drovek::testing
