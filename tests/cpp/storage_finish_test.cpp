#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/storage/dispatch/outcomes.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "support/claims.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::new_job;

class StorageFinish : public testing::StorageTest {
 protected:
  // A job of `queue` that waits on `dependencies`.
  Job store_after(const std::string& queue, std::vector<std::string> dependencies) {
    NewJob request = new_job(queue);
    request.depends_on = std::move(dependencies);
    return store(std::move(request));
  }
  std::int64_t archived_with(JobStatus status) {
    return count_jobs(JobPlace::Archived, [&](const testing::JobRow& row) { return row.status == status; });
  }
};

TEST_P(StorageFinish, CompletionArchivesReleasesTheClaimAndRecordsAMetric) {
  const Job a = store(new_job("c"));
  const Job b = store(new_job("c"));
  claim("c");
  claim("c");
  ASSERT_TRUE(*storage_claim_execution(backend(), a.id, claim_by("w1")));
  EXPECT_FALSE(*storage_claim_execution(backend(), a.id, claim_by("w2")));
  // A wall time beyond the signed range is stored saturated, not negative.
  ASSERT_TRUE(storage_complete_jobs(backend(),
                                    {{a.id, "task", Bytes{9}, 42}, {b.id, "task", std::nullopt, UINT64_MAX}},
                                    std::nullopt)
                  .ok());
  EXPECT_FALSE(is_live(a.id));
  EXPECT_FALSE(is_live(b.id));
  const Job done = get(a.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, Bytes{9});
  EXPECT_TRUE(probe().claims().empty());
  ASSERT_EQ(metrics_of(a.id).size(), 1u);
  ASSERT_EQ(metrics_of(b.id).size(), 1u);
  EXPECT_EQ(metrics_of(a.id)[0].wall_time_ns, 42);
  EXPECT_EQ(metrics_of(b.id)[0].wall_time_ns, INT64_MAX);
  EXPECT_EQ(probe().metrics().size(), 2u);

  // A second completion finds nothing Running and changes nothing.
  const Job pending = store(new_job("c2"));
  auto refused = storage_complete_jobs(backend(), {{pending.id, "task", std::nullopt, 1}}, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "job not found: " + pending.id);
  EXPECT_EQ(probe().metrics().size(), 2u);
  EXPECT_FALSE(storage_complete_jobs(backend(), {{a.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  EXPECT_EQ(get(a.id).result, Bytes{9});

  // A batch holding one job that is not Running, or one job twice, stores
  // none of its completions.
  const Job c = store(new_job("c3"));
  claim("c3");
  for (const std::vector<JobSuccess>& batch :
       {std::vector<JobSuccess>{{c.id, "task", Bytes{1}, 1}, {pending.id, "task", std::nullopt, 1}},
        std::vector<JobSuccess>{{c.id, "task", Bytes{1}, 1}, {c.id, "task", Bytes{2}, 1}}}) {
    EXPECT_FALSE(storage_complete_jobs(backend(), batch, std::nullopt).ok());
    EXPECT_EQ(get(c.id).status, JobStatus::Running);
    EXPECT_EQ(probe().metrics().size(), 2u);
  }
}

TEST_P(StorageFinish, RetryAndRequeueGoBackToPending) {
  const Job job = store(new_job("r"));
  claim("r");
  auto stored = storage_fail_attempt(backend(), {job.id, "task", "boom", 0, 1}, RetryAt{500}, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(stored->retried);
  Job retried = get(job.id);
  EXPECT_EQ(retried.status, JobStatus::Pending);
  EXPECT_EQ(retried.retry_count, 1);
  EXPECT_EQ(retried.scheduled_at, 500);
  EXPECT_FALSE(retried.started_at.has_value());
  auto missing = storage_fail_attempt(backend(), {"missing", "task", "boom", 0, 1}, RetryAt{1}, std::nullopt);
  ASSERT_TRUE(missing.ok()) << missing.error().to_string();
  EXPECT_FALSE(missing->retried);
  EXPECT_FALSE(missing->job.has_value());

  EXPECT_FALSE(*storage_requeue_job(backend(), job.id, 600));  // Pending: not requeued
  claim("r");
  ASSERT_TRUE(*storage_claim_execution(backend(), job.id, claim_by("w")));
  EXPECT_TRUE(*storage_requeue_job(backend(), job.id, 600));
  EXPECT_EQ(get(job.id).retry_count, 1);
  EXPECT_TRUE(probe().claims().empty());
}

TEST_P(StorageFinish, DeadLetterCascadesOverAChainAndADiamond) {
  // Chain C -> B -> A, and a diamond D depending on A and on B.
  NewJob root = new_job("a");
  root.metadata = R"({"__dlq_retry_count": 2})";
  const Job a = store(root);
  const Job b = store_after("b", {a.id});
  const Job c = store_after("c", {b.id});
  const Job d = store_after("d", {a.id, b.id});
  claim("a");
  ASSERT_TRUE(storage_fail_job(backend(), a, "boom", std::nullopt).ok());

  EXPECT_EQ(get(a.id).status, JobStatus::Dead);
  EXPECT_EQ(get(a.id).error, "boom");
  const auto entries = probe().dead_letters();
  ASSERT_EQ(entries.size(), 1u);
  const DeadJobEntry& entry = entries[0];
  EXPECT_EQ(entry.original_job_id, a.id);
  EXPECT_EQ(entry.dlq_retry_count, 2);
  EXPECT_EQ(entry.queue, "a");
  EXPECT_EQ(entry.error, "boom");
  EXPECT_EQ(entry.payload, (Bytes{1, 2, 3}));
  EXPECT_GT(entry.failed_at, 0);
  for (const Job& dependent : {b, c, d}) {
    const Job cancelled = get(dependent.id);
    EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
    EXPECT_EQ(cancelled.error, "dependency failed: " + a.id);
  }
  EXPECT_EQ(probe().jobs(JobPlace::Archived).size(), 4u);
}

TEST_P(StorageFinish, DeadLetterCascadePassesARunningJobAndCancelsWhatWaitsBehindIt) {
  const Job a = store(new_job("chain-a"));
  const Job b = store_after("chain-b", {a.id});
  const Job c = store_after("chain-c", {b.id});
  probe().force_status(b.id, JobStatus::Running);
  ASSERT_TRUE(storage_fail_job(backend(), a, "boom", R"({"shed":"rate_limit"})").ok());
  EXPECT_EQ(get(b.id).status, JobStatus::Running);
  EXPECT_EQ(get(c.id).error, "dependency failed: " + a.id);
  const auto entries = probe().dead_letters();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].metadata, R"({"shed":"rate_limit"})");
}

// Cancelling by the caller and a run stopped on request both cancel what
// waits on the job; expiry inside a claim is covered with the claim.
TEST_P(StorageFinish, EveryCancellationCascades) {
  struct Case {
    const char* what;
    bool running;
    std::function<Status(const std::string&)> cancel;
  };
  const std::vector<Case> cases{
      {"cancel", false,
       [&](const std::string& id) -> Status {
         DROVEK_TRY_ASSIGN(const bool cancelled, storage_cancel_job(backend(), id, std::nullopt));
         if (!cancelled) return CoreError::storage("not cancelled");
         return {};
       }},
      {"stopped on request", true,
       [&](const std::string& id) -> Status {
         DROVEK_TRY(storage_cancel_run(backend(), CancelledRun{id, "task", 1}, std::nullopt));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string queue = std::string("cancel-") + c.what;
    const Job root = store(new_job(queue));
    // The cascade moves rows on the server: every column the dependent had
    // must reach the archive as it was.
    NewJob waiting = new_job("waiting", 7, 1234);
    waiting.depends_on = {root.id};
    waiting.payload = {0, 9, 0};
    waiting.unique_key = std::string("unique-") + c.what;
    waiting.metadata = R"({"m":1})";
    waiting.notes = "notes";
    waiting.expires_at = INT64_MAX;
    waiting.result_ttl_ms = INT64_MAX;  // archived held to the cap every archive write uses
    const Job dependent = store(waiting);
    if (c.running) claim(queue);
    const std::int64_t before = now_ms();
    ASSERT_TRUE(c.cancel(root.id).ok());
    EXPECT_EQ(get(root.id).status, JobStatus::Cancelled);
    const Job archived = get(dependent.id);
    EXPECT_EQ(archived.status, JobStatus::Cancelled);
    EXPECT_EQ(archived.error, "dependency cancelled: " + root.id);
    ASSERT_TRUE(archived.completed_at.has_value());
    EXPECT_GE(*archived.completed_at, before);
    Job expected = dependent;
    expected.status = JobStatus::Cancelled;
    expected.completed_at = archived.completed_at;
    expected.error = archived.error;
    if (!on_redis()) {
      // A SQL archive has no dependency flag, and holds the time-to-live to
      // what its purge's int8 arithmetic can add; Redis moves the record
      // text whole and adds in Lua's doubles.
      expected.result_ttl_ms = sql::kMaxResultTtlMs;
      expected.has_deps = false;
    }
    EXPECT_EQ(archived, expected);
  }
}

TEST_P(StorageFinish, CancelCascadesAndLeavesRunningDependentsAlone) {
  const Job root = store(new_job("root"));
  const Job running = store_after("running", {root.id});
  probe().force_status(running.id, JobStatus::Running);
  const Job leaf = store_after("leaf", {running.id});

  EXPECT_TRUE(*storage_cancel_job(backend(), root.id, std::nullopt));
  EXPECT_EQ(get(root.id).status, JobStatus::Cancelled);
  EXPECT_EQ(get(running.id).status, JobStatus::Running);
  EXPECT_EQ(get(leaf.id).error, "dependency cancelled: " + root.id);
  EXPECT_FALSE(*storage_cancel_job(backend(), root.id, std::nullopt));
  EXPECT_FALSE(*storage_cancel_job(backend(), running.id, std::nullopt));
}

TEST_P(StorageFinish, FailingAJobThatAlreadyCompletedDoesNothing) {
  const Job job = store(new_job("late"));
  const Job dependent = store_after("after", {job.id});
  claim("late");
  ASSERT_TRUE(storage_complete_jobs(backend(), {{job.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  ASSERT_TRUE(storage_fail_job(backend(), job, "late failure", std::nullopt).ok());
  EXPECT_TRUE(probe().dead_letters().empty());
  EXPECT_EQ(get(job.id).status, JobStatus::Complete);
  EXPECT_EQ(get(dependent.id).status, JobStatus::Pending);
}

// More dependents than one command or statement could name, all cancelled
// in the one cascade: past the 8,000 values Lua unpacks into one Redis
// command, and so past SQLite's smallest bind limit of 999 and the 500 ids
// of the SQL stores' IN-list chunks.
TEST_P(StorageFinish, AWideFanOutStillCascades) {
  constexpr int kDependents = 8'100;
  const Job root = store(new_job("fan"));
  std::vector<NewJob> dependents(kDependents, new_job("fanout"));
  for (auto& d : dependents) d.depends_on = {root.id};
  ASSERT_TRUE(storage_enqueue_batch(backend(), dependents).ok());
  probe().use_smallest_statement_limits();
  ASSERT_TRUE(*storage_cancel_job(backend(), root.id, std::nullopt));
  EXPECT_TRUE(probe().jobs(JobPlace::Live).empty());
  EXPECT_EQ(archived_with(JobStatus::Cancelled), kDependents + 1);
}

DROVEK_STORAGE_SUITE(StorageFinish);

// A step that cannot be finished is undone whole, which the SQL stores show
// by refusing one of its writes.
class StorageFinishUndo : public StorageFinish {};

// Dead-lettering and its cascade are one unit: when a dependent cannot be
// cancelled, the job stays Running with no dead-letter entry, for a later
// failure or the reaper to finish whole.
TEST_P(StorageFinishUndo, ADeadLetterWhoseCascadeFailsLeavesNoTrace) {
  const Job a = store(new_job("a"));
  const Job b = store_after("b", {a.id});
  claim("a");
  testing::Fault refused = refusals().refuse_archiving_in_queue("b");
  ASSERT_FALSE(storage_fail_job(backend(), a, "boom", std::nullopt).ok());
  EXPECT_EQ(get(a.id).status, JobStatus::Running);
  EXPECT_EQ(get(b.id).status, JobStatus::Pending);
  EXPECT_TRUE(probe().dead_letters().empty());

  refused.lift();
  ASSERT_TRUE(storage_fail_job(backend(), a, "boom", std::nullopt).ok());
  EXPECT_EQ(get(a.id).status, JobStatus::Dead);
  EXPECT_EQ(get(b.id).status, JobStatus::Cancelled);
}

// A cancel and its cascade are one transaction: a failure late in the
// cascade leaves neither the root nor any dependent cancelled, and the cancel can be
// tried again.
TEST_P(StorageFinishUndo, ACascadeFailingInALateChunkCancelsNoDependent) {
  const Job root = store(new_job("fan"));
  std::vector<NewJob> dependents(1'200, new_job("fanout"));
  for (auto& d : dependents) d.depends_on = {root.id};
  ASSERT_TRUE(storage_enqueue_batch(backend(), dependents).ok());
  // The root is archived first; the refusal comes after 1,100 dependents.
  testing::Fault refused = refusals().refuse_archiving_beyond(1'101);
  auto cancelled = storage_cancel_job(backend(), root.id, std::nullopt);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().to_string().find("refused"), std::string::npos);
  EXPECT_EQ(get(root.id).status, JobStatus::Pending);
  EXPECT_EQ(stats("fanout").pending, 1'200);

  refused.lift();
  ASSERT_TRUE(*storage_cancel_job(backend(), root.id, std::nullopt));
  EXPECT_EQ(archived_with(JobStatus::Cancelled), 1'201);
}

DROVEK_SQL_ONLY_STORAGE_SUITE(StorageFinishUndo);

}  // namespace
}  // namespace drovek
