// Definitions and runs on every workflow store: reads by id, name and
// version, the one definition of a (name, version), listings by name over
// every version, pages without loss or repetition, and the run-state writes.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "support/workflow_stores.hpp"

namespace drovek::testing {
namespace {

using namespace workflows;

// Checks how a workflow store keeps definitions and runs, using a fresh set of records in each
// test. Definitions are written first and then read back by id and by name, since runs refer to a
// definition by id while listings filter by its name. Run listings are compared as ordered lists
// of ids, which pins down the newest-first order as well as the contents, both for offset pages
// and for cursor pages. The state writes come in two kinds: an unconditional update, and a change
// that goes through only from the states the caller names and reports whether it did. The last
// tests cover the watched mark that such writes leave on a run, and the link from child runs to
// their parent.
class WorkflowDefinitionsAndRuns : public WorkflowStoreTest {
 protected:
  std::vector<std::string> ids_of(const Result<std::vector<WorkflowRun>>& runs) {
    // Callers that expect an empty list still fail on a broken listing, because the error is
    // recorded here before the empty vector is returned.
    EXPECT_TRUE(runs.ok()) << runs.error().to_string();
    std::vector<std::string> ids;
    if (runs.ok())
      for (const WorkflowRun& r : *runs) ids.push_back(r.id);
    return ids;
  }
};
DROVEK_STORAGE_SUITE(WorkflowDefinitionsAndRuns);

TEST_P(WorkflowDefinitionsAndRuns, DefinitionsReadBackByIdAndByNameTheLatestOrTheVersionAsked) {
  // The latest version, 3, is inserted neither first nor last, so a store that goes by insertion
  // order instead of version number gives the wrong answer.
  for (int version : {2, 3, 1}) {
    DROVEK_ASSERT_OK(store().insert_definition(definition("etl-" + std::to_string(version), "etl", version)));
  }
  WorkflowDefinition full = definition("other-7", "other", 7);
  // Bytes that do not survive careless handling as text: a zero ends a C string, 255 never occurs
  // in UTF-8, and a quote needs escaping in JSON.
  full.dag_data = {0, 1, 2, 255, '"'};
  // One field is left empty among filled ones and one number is negative, so a shifted or
  // defaulted field shows in the comparison below.
  full.step_metadata["b"] = StepMetadata{"task_b", "q", "[1]", std::nullopt, 3, 60000, -1, "items", "collect",
                                         "x > 1",  "approve", "child", "undo", "by-args"};
  DROVEK_ASSERT_OK(store().insert_definition(full));

  auto full_by_id = store().get_definition("other-7");
  DROVEK_ASSERT_OK(full_by_id);
  // Comparing the optional itself with a definition is false when it is empty, so no separate
  // check for a value is needed.
  EXPECT_EQ(*full_by_id, full);
  auto etl_2 = store().get_definition("etl-2");
  DROVEK_ASSERT_OK(etl_2);
  EXPECT_EQ(*etl_2, definition("etl-2", "etl", 2));

  struct Case {
    std::string name;
    std::optional<std::int32_t> version;
    std::optional<std::string> id;
  };
  // A version that does not exist, such as 4, finds nothing and does not fall back to the latest.
  for (const Case& c : std::vector<Case>{{"etl", std::nullopt, "etl-3"},
                                         {"etl", 2, "etl-2"},
                                         {"etl", 4, std::nullopt},
                                         {"other", std::nullopt, "other-7"},
                                         {"nothing", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name + " v" + (c.version ? std::to_string(*c.version) : "latest"));
    auto found = store().get_definition_by_name(c.name, c.version);
    DROVEK_ASSERT_OK(found);
    // An ASSERT, because the lines below dereference both results and must not be reached when one
    // is unexpectedly empty.
    ASSERT_EQ(found->has_value(), c.id.has_value());
    if (!c.id) continue;
    auto by_id = store().get_definition(*c.id);
    DROVEK_ASSERT_OK(by_id);
    ASSERT_TRUE(by_id->has_value());
    // The lookup by name has to return the same complete definition as the lookup by id, not
    // merely the same id.
    EXPECT_EQ(**found, **by_id);
  }
  auto missing = store().get_definition("nothing");
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(WorkflowDefinitionsAndRuns, ASecondDefinitionOfAnIdOrANameAndVersionFailsAndLeavesTheFirst) {
  const WorkflowDefinition first = definition("d1", "etl", 1);
  DROVEK_ASSERT_OK(store().insert_definition(first));

  WorkflowDefinition same_version = definition("d2", "etl", 1);
  // Different steps make an overwrite visible: had the second insert replaced the first, the
  // stored definition would no longer equal it.
  same_version.step_metadata = {{"z", step("other")}};
  EXPECT_FALSE(store().insert_definition(same_version).ok());
  // The opposite clash: the name and version are new, but the id is taken.
  EXPECT_FALSE(store().insert_definition(definition("d1", "renamed", 9)).ok());

  auto stored = store().get_definition_by_name("etl", 1);
  DROVEK_ASSERT_OK(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, first);
  auto renamed = store().get_definition_by_name("renamed", 9);
  DROVEK_ASSERT_OK(renamed);
  EXPECT_FALSE(renamed->has_value());
  // The refused definition must not be reachable by its own id either, which a half-finished
  // insert could leave behind.
  auto loser = store().get_definition("d2");
  DROVEK_ASSERT_OK(loser);
  EXPECT_FALSE(loser->has_value());
}

TEST_P(WorkflowDefinitionsAndRuns, GetOrInsertStoresOneDefinitionPerNameAndVersionEvenForRacingFirstSubmissions) {
  auto first = store().get_or_insert_definition(definition("a", "etl", 1));
  DROVEK_ASSERT_OK(first);
  EXPECT_EQ(*first, definition("a", "etl", 1));
  // The caller offers id b and gets the stored definition back with id a, so callers must go on
  // with the returned definition and not with the one they passed in.
  auto again = store().get_or_insert_definition(definition("b", "etl", 1));
  DROVEK_ASSERT_OK(again);
  EXPECT_EQ(*again, definition("a", "etl", 1));

  // Two submissions of each new version at once: both succeed with the one
  // definition that was stored.
  constexpr int kVersions = 20;
  // Versions 2 to 21, each new to the store, so every round is a true race between first
  // submissions.
  for (int version = 2; version < 2 + kVersions; ++version) {
    SCOPED_TRACE(version);
    std::barrier start(2);
    // Both slots start as errors, so a thread that never stored its answer fails the checks below.
    // Each thread writes its own element, which is why no lock is needed.
    std::vector<Result<WorkflowDefinition>> results(2, CoreError::storage("not run"));
    {
      // Leaving this scope joins both threads, and only then may the results be read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = store().get_or_insert_definition(definition(std::to_string(version) + "-" + std::to_string(i),
                                                                   "etl", version));
        });
      }
    }
    DROVEK_ASSERT_OK(results[0]);
    DROVEK_ASSERT_OK(results[1]);
    EXPECT_EQ(results[0]->id, results[1]->id);
    auto stored = store().get_definition_by_name("etl", version);
    DROVEK_ASSERT_OK(stored);
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->id, results[0]->id);
    // Works out the id that lost: for version 5, if 5-0 was returned, then 5-1 must not be in the
    // store.
    const std::string other = results[0]->id == std::to_string(version) + "-0" ? "-1" : "-0";
    auto loser = store().get_definition(std::to_string(version) + other);
    DROVEK_ASSERT_OK(loser);
    EXPECT_FALSE(loser->has_value());
  }
}

TEST_P(WorkflowDefinitionsAndRuns, RunsReadBackWithEveryFieldAndWithNone) {
  WorkflowRun full = run("full", 500);
  full.params = R"({"x": [1, 2]})";
  full.state = WorkflowRunState::CompletedWithFailures;
  full.started_at = 501;
  full.completed_at = 502;
  full.error = "boom";
  full.parent_run_id = "parent";
  full.parent_node_name = "step[3]";
  DROVEK_ASSERT_OK(store().insert_run(full));
  DROVEK_ASSERT_OK(store().insert_run(run("bare", 600)));
  EXPECT_EQ(stored_run("full"), full);
  EXPECT_EQ(stored_run("bare"), run("bare", 600));
  // A repeated run id is refused, and the creation time stays 600 instead of becoming 700.
  EXPECT_FALSE(store().insert_run(run("bare", 700)).ok());
  EXPECT_EQ(stored_run("bare").created_at, 600);
  auto missing = store().get_run("nothing");
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(WorkflowDefinitionsAndRuns, ListingsFilterByEveryVersionOfANameAndByStateNewestFirst) {
  DROVEK_ASSERT_OK(store().insert_definition(definition("etl-1", "etl", 1)));
  DROVEK_ASSERT_OK(store().insert_definition(definition("etl-2", "etl", 2)));
  DROVEK_ASSERT_OK(store().insert_definition(definition("other-1", "other", 1)));
  const auto add = [&](const std::string& id, std::int64_t at, const std::string& def, WorkflowRunState state) {
    WorkflowRun r = run(id, at, def);
    r.state = state;
    DROVEK_ASSERT_OK(store().insert_run(r));
  };
  add("r1", 10, "etl-1", WorkflowRunState::Running);
  add("r2", 20, "etl-2", WorkflowRunState::Pending);
  add("r3", 30, "other-1", WorkflowRunState::Running);
  // No definition has the id "gone". The run is accepted all the same, and it appears in listings
  // without a name filter but under no name.
  add("r4", 40, "gone", WorkflowRunState::Running);
  add("r5", 50, "etl-2", WorkflowRunState::Failed);

  struct Case {
    std::string what;
    RunFilter filter;
    std::int64_t limit;
    std::int64_t offset;
    std::vector<std::string> ids;
  };
  const auto running = WorkflowRunState::Running;
  const RunFilter any{std::nullopt, std::nullopt};
  const RunFilter etl{"etl", std::nullopt};
  const RunFilter nothing{"nothing", std::nullopt};
  const RunFilter in_running{std::nullopt, running};
  const RunFilter etl_running{"etl", running};
  // Filters apply before the limit: two running runs are r4 and r3, although r5 is newer. The
  // offset skips in the same order, so offset 1 with limit 2 passes over r5 and gives r4 and r3,
  // and an offset of 9 over five runs gives an empty page.
  const std::vector<Case> cases = {
      {"all", any, 10, 0, {"r5", "r4", "r3", "r2", "r1"}},
      {"every version of a name", etl, 10, 0, {"r5", "r2", "r1"}},
      {"a state", in_running, 10, 0, {"r4", "r3", "r1"}},
      {"a name and a state", etl_running, 10, 0, {"r1"}},
      {"a name of no definition", nothing, 10, 0, {}},
      {"limit holds when enough match", any, 2, 0, {"r5", "r4"}},
      {"filtered limit holds when enough match", in_running, 2, 0, {"r4", "r3"}},
      {"offset", any, 2, 1, {"r4", "r3"}},
      {"offset past the end", any, 2, 9, {}},
      {"limit 0", any, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids_of(store().list_runs(c.filter, c.limit, c.offset)), c.ids);
    // Without a cursor, the cursor listing starts at the newest run and must agree with the offset
    // listing. A cursor has no counterpart to an offset, so the other rows are left out.
    if (c.offset == 0) {
      EXPECT_EQ(ids_of(store().list_runs_after(c.filter, c.limit, std::nullopt)), c.ids);
    }
  }
}

TEST_P(WorkflowDefinitionsAndRuns, KeysetPagesOverRunsSharingACreatedAtLoseAndRepeatNone) {
  // Runs in tied groups; the odd ones running, for a filtered walk too.
  const std::vector<std::pair<std::string, std::int64_t>> runs = {
      {"a", 100}, {"b", 200}, {"c", 100}, {"d", 200}, {"e", 50}, {"f", 100}, {"g", 200}, {"h", 300}, {"i", 100}};
  // Three runs share the time 200 and four share 100, so pages of one, two or three have to break
  // inside a tied group.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    WorkflowRun r = run(runs[i].first, runs[i].second);
    if (i % 2 == 1) r.state = WorkflowRunState::Running;
    DROVEK_ASSERT_OK(store().insert_run(r));
  }
  const auto expected_order = [&](bool running_only) {
    std::vector<std::pair<std::int64_t, std::string>> keys;
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (!running_only || i % 2 == 1) keys.emplace_back(runs[i].second, runs[i].first);
    // Sorting through reverse iterators puts the largest pair first: newest first, and among equal
    // times the larger id first. The whole walk is thus h, g, d, b, i, f, c, a, e, and the running
    // one h, d, b, f.
    std::sort(keys.rbegin(), keys.rend());
    std::vector<std::string> ids;
    for (const auto& key : keys) ids.push_back(key.second);
    return ids;
  };
  for (const bool running_only : {false, true}) {
    const RunFilter filter{std::nullopt,
                           running_only ? std::optional(WorkflowRunState::Running) : std::nullopt};
    for (const std::int64_t page_size : {1, 2, 3}) {
      SCOPED_TRACE((running_only ? "running, pages of " : "all, pages of ") + std::to_string(page_size));
      std::vector<std::string> walked;
      std::optional<RunCursor> cursor;
      // The cap ends the loop if a cursor does not move forward. The longest proper walk, nine
      // runs in pages of one, takes ten pages, the last of them empty.
      for (int page = 0; page < 20; ++page) {
        auto got = store().list_runs_after(filter, page_size, cursor);
        DROVEK_ASSERT_OK(got);
        ASSERT_LE(got->size(), static_cast<std::size_t>(page_size));
        for (const WorkflowRun& r : *got) walked.push_back(r.id);
        // A short page is the end of the walk. A full page may be the last one too; then the next
        // page is empty and stops the loop, as with four running runs in pages of two.
        if (got->size() < static_cast<std::size_t>(page_size)) break;
        // The cursor needs both the time and the id. With the time alone, the next page after g at
        // 200 would either skip d and b or return g again.
        cursor = RunCursor{got->back().created_at, got->back().id};
      }
      EXPECT_EQ(walked, expected_order(running_only));
    }
  }
}

TEST_P(WorkflowDefinitionsAndRuns, UpdateRunStateWritesTheErrorOrClearsItAndAMissingRunIsNoError) {
  DROVEK_ASSERT_OK(store().insert_run(run("r", 1)));
  DROVEK_ASSERT_OK(store().update_run_state("r", WorkflowRunState::Failed, "boom", std::nullopt));
  EXPECT_EQ(stored_run("r").state, WorkflowRunState::Failed);
  EXPECT_EQ(stored_run("r").error, "boom");
  EXPECT_EQ(stored_run("r").completed_at, std::nullopt);
  // The two optional arguments behave differently: a missing error clears the stored one, while a
  // missing instant leaves the stored one alone.
  DROVEK_ASSERT_OK(store().update_run_state("r", WorkflowRunState::Completed, std::nullopt, 55));
  EXPECT_EQ(stored_run("r").state, WorkflowRunState::Completed);
  EXPECT_EQ(stored_run("r").error, std::nullopt);
  EXPECT_EQ(stored_run("r").completed_at, 55);
  // Without an instant the stored one stays.
  DROVEK_ASSERT_OK(store().update_run_state("r", WorkflowRunState::Failed, "again", std::nullopt));
  EXPECT_EQ(stored_run("r").completed_at, 55);
  DROVEK_ASSERT_OK(store().set_run_completed_at("r", 77));
  EXPECT_EQ(stored_run("r").completed_at, 77);

  // A missing run is accepted silently here, unlike a missing node in the node setters, and the
  // lookup below checks that neither call created it.
  DROVEK_ASSERT_OK(store().update_run_state("nothing", WorkflowRunState::Failed, "x", 1));
  DROVEK_ASSERT_OK(store().set_run_completed_at("nothing", 1));
  auto missing = store().get_run("nothing");
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(WorkflowDefinitionsAndRuns, ChangeRunStateMovesARunOnlyOutOfTheStatesItNames) {
  DROVEK_ASSERT_OK(store().insert_run(run("r", 1)));
  const std::vector<WorkflowRunState> running = {WorkflowRunState::Running};
  const std::vector<WorkflowRunState> pending_or_paused = {WorkflowRunState::Pending, WorkflowRunState::Paused};

  // The run is still Pending, so a change out of Running is refused, and the instant passed with
  // it is not stored either.
  auto refused = store().change_run_state("r", running, WorkflowRunState::Completed, std::nullopt, 5);
  DROVEK_ASSERT_OK(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(stored_run("r").state, WorkflowRunState::Pending);
  EXPECT_EQ(stored_run("r").completed_at, std::nullopt);

  // It is enough that the current state is one of those named; the error text is written along
  // with the move.
  auto moved = store().change_run_state("r", pending_or_paused, WorkflowRunState::Running, "note", std::nullopt);
  DROVEK_ASSERT_OK(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(stored_run("r").state, WorkflowRunState::Running);
  EXPECT_EQ(stored_run("r").error, "note");

  // An empty list of states names no state to leave, so nothing moves. It does not mean "from any
  // state".
  auto none = store().change_run_state("r", {}, WorkflowRunState::Failed, std::nullopt, std::nullopt);
  DROVEK_ASSERT_OK(none);
  EXPECT_FALSE(*none);
  auto missing = store().change_run_state("nothing", running, WorkflowRunState::Failed, std::nullopt, 5);
  DROVEK_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);

  // Finishers racing out of running: one moves the run, with its own state
  // and its own end.
  const std::vector<WorkflowRunState> finals = {WorkflowRunState::Completed, WorkflowRunState::Failed,
                                                WorkflowRunState::Cancelled, WorkflowRunState::CompletedWithFailures};
  std::atomic<int> winners = 0;
  std::atomic<int> winner = -1;
  std::barrier start(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The instant identifies the thread and the state follows from it: thread 6 asks for
        // finals[2], Cancelled, at 106. A stored state and instant that do not fit together would
        // mean that two writes were mixed.
        auto changed = store().change_run_state("r", running, finals[i % finals.size()], std::nullopt, 100 + i);
        EXPECT_TRUE(changed.ok()) << changed.error().to_string();
        if (changed.ok() && *changed) {
          ++winners;
          winner = i;
        }
      });
    }
  }
  // An ASSERT, because without a winner the index is still -1 and the checks below would compare
  // the run with a thread that does not exist.
  ASSERT_EQ(winners.load(), 1);
  EXPECT_EQ(stored_run("r").state, finals[winner.load() % finals.size()]);
  // The winner passed no error, so the "note" from the earlier move has to be gone.
  EXPECT_EQ(stored_run("r").error, std::nullopt);
  EXPECT_EQ(stored_run("r").completed_at, 100 + winner.load());
}

TEST_P(WorkflowDefinitionsAndRuns, RunsMovedToFailedOrCancelledAreWatchedUntilUnwatched) {
  // Creation times rise with the number, so newest first means r5 down to r1 in the listings
  // below.
  for (int i = 1; i <= 5; ++i) DROVEK_ASSERT_OK(store().insert_run(run("r" + std::to_string(i), i)));
  DROVEK_ASSERT_OK(store().update_run_state("r1", WorkflowRunState::Failed, "boom", 10));
  const std::vector<WorkflowRunState> pending = {WorkflowRunState::Pending};
  DROVEK_ASSERT_OK(store().change_run_state("r2", pending, WorkflowRunState::Cancelled, std::nullopt, 10));
  DROVEK_ASSERT_OK(store().update_run_state("r3", WorkflowRunState::Completed, std::nullopt, 10));
  DROVEK_ASSERT_OK(store().update_run_state("r4", WorkflowRunState::Running, std::nullopt, std::nullopt));
  // A refused move watches nothing; a failed run stays watched through its compensation.
  DROVEK_ASSERT_OK(store().change_run_state("r4", pending, WorkflowRunState::Failed, std::nullopt, 10));
  DROVEK_ASSERT_OK(store().update_run_state("r5", WorkflowRunState::Failed, std::nullopt, 10));
  DROVEK_ASSERT_OK(store().update_run_state("r5", WorkflowRunState::Compensating, std::nullopt, std::nullopt));

  RunFilter watched;
  watched.watched = true;
  EXPECT_EQ(ids_of(store().list_runs_after(watched, 10, std::nullopt)), (std::vector<std::string>{"r5", "r2", "r1"}));
  // The page after r5 passes over r4 and r3, which are not watched, and still comes back full: the
  // limit counts matching runs only.
  EXPECT_EQ(ids_of(store().list_runs_after(watched, 1, RunCursor{5, "r5"})), (std::vector<std::string>{"r2"}));
  RunFilter watched_failed = watched;
  // The mark and the state are separate conditions and both must hold. Of the watched runs, r5 is
  // Compensating and r2 Cancelled, which leaves r1.
  watched_failed.state = WorkflowRunState::Failed;
  EXPECT_EQ(ids_of(store().list_runs_after(watched_failed, 10, std::nullopt)), (std::vector<std::string>{"r1"}));

  DROVEK_ASSERT_OK(store().unwatch_run("r1"));
  // Unwatching a run twice, or one that does not exist, succeeds, so a caller may repeat it
  // freely.
  DROVEK_ASSERT_OK(store().unwatch_run("r1"));
  DROVEK_ASSERT_OK(store().unwatch_run("nothing"));
  EXPECT_EQ(ids_of(store().list_runs_after(watched, 10, std::nullopt)), (std::vector<std::string>{"r5", "r2"}));
  // Unwatching removes the mark and leaves the state of the run alone.
  EXPECT_EQ(stored_run("r1").state, WorkflowRunState::Failed);
  // Failing again watches it again.
  DROVEK_ASSERT_OK(store().update_run_state("r1", WorkflowRunState::Failed, "again", std::nullopt));
  EXPECT_EQ(ids_of(store().list_runs_after(watched, 10, std::nullopt)),
            (std::vector<std::string>{"r5", "r2", "r1"}));

  // A namespace's store lists and unwatches only its own runs.
  const StoreHandle a = store_in("a");
  const StoreHandle b = store_in("b");
  DROVEK_ASSERT_OK(a->insert_run(run("na", 6)));
  DROVEK_ASSERT_OK(a->update_run_state("na", WorkflowRunState::Cancelled, std::nullopt, 10));
  // The call through the other namespace reports success but has no effect: the store of a still
  // lists the run as watched.
  DROVEK_ASSERT_OK(b->unwatch_run("na"));
  EXPECT_EQ(ids_of(b->list_runs_after(watched, 10, std::nullopt)), std::vector<std::string>{});
  EXPECT_EQ(ids_of(a->list_runs_after(watched, 10, std::nullopt)), std::vector<std::string>{"na"});
  // The suite's own store lists the namespaced run too, and first, because its creation time of 6
  // is the newest.
  EXPECT_EQ(ids_of(store().list_runs_after(watched, 10, std::nullopt)),
            (std::vector<std::string>{"na", "r5", "r2", "r1"}));
}

TEST_P(WorkflowDefinitionsAndRuns, ChildRunsAreListedByTheirParent) {
  DROVEK_ASSERT_OK(store().insert_run(run("p", 1)));
  for (const auto& [id, parent] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "p"}, {"c2", "p"}, {"c3", "other"}}) {
    // The children share one creation time and the test claims no order for them, so the ids are
    // compared as a set below.
    WorkflowRun child = run(id, 2);
    child.parent_run_id = parent;
    child.parent_node_name = "sub";
    DROVEK_ASSERT_OK(store().insert_run(child));
  }
  auto ids = ids_of(store().list_child_runs("p"));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"c1", "c2"}));
  // The set would hide a child listed twice; the count catches it.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids_of(store().list_child_runs("c1")).empty());
}

}  // namespace
}  // namespace drovek::testing
