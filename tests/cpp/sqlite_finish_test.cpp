/*
 * Covers the ways a job stops running or waiting: completion, retry, requeue, dead-lettering and
 * cancellation. Jobs are stored and claimed through the real functions, then finished, and the
 * results are read back from the jobs, archive, dead-letter, claim and metric tables. Much of it
 * concerns the cascade, in which a failed or cancelled job also cancels those waiting on it,
 * directly or through others, but passes over the ones already Running. SQL triggers make a
 * cascade fail partway to show that it is applied whole or not at all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/storage/sqlite/execution_claims.hpp"
#include "core/storage/sqlite/jobs_cancel.hpp"
#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_finish.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

// The helpers record a failed expectation and return an empty Job instead of dereferencing a
// missing one, so a test carries on to its own assertions after a failure.
class SqliteFinishTest : public SqliteBackendTest {
 protected:
  Job store(NewJob request) {
    auto job = sqlite_store_job(backend_, std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }
  // A job of `queue` that waits on `dependencies`.
  Job store_after(const std::string& queue, std::vector<std::string> dependencies) {
    NewJob request = new_job(queue);
    request.depends_on = std::move(dependencies);
    return store(std::move(request));
  }
  // Takes whichever due job of the queue comes first and makes it Running. Tests that need a
  // particular job Running therefore give it a queue of its own.
  Job claim(const std::string& queue) {
    auto claimed = sqlite_claim_next(backend_, {queue}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(claimed.ok() && claimed->has_value());
    return claimed.ok() && claimed->has_value() ? **claimed : Job{};
  }
  // Finds archived jobs as well as live ones, so it cannot show that a job has left the jobs
  // table; `count` is for that.
  Job get(const std::string& id) {
    auto job = sqlite_get_job(backend_, id, std::nullopt);
    EXPECT_TRUE(job.ok() && job->has_value()) << id;
    return job.ok() && job->has_value() ? **job : Job{};
  }
  std::int64_t count(const std::string& table, const std::string& id) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE id = '" + id + "'");
  }
};

TEST_F(SqliteFinishTest, CompletionArchivesReleasesTheClaimAndRecordsAMetric) {
  const Job a = store(new_job("c"));
  const Job b = store(new_job("c"));
  claim("c");
  claim("c");
  // Claiming a job from its queue and claiming its execution are separate steps: the first makes
  // it Running, the second records the worker in `execution_claims` and refuses a second worker.
  ASSERT_TRUE(*sqlite_claim_execution(backend_, a.id, "w1"));
  EXPECT_FALSE(*sqlite_claim_execution(backend_, a.id, "w2"));
  // A wall time beyond the signed range is stored saturated, not negative.
  ASSERT_TRUE(sqlite_complete_job(backend_,
                                  {{a.id, "task", Bytes{9}, 42}, {b.id, "task", std::nullopt, UINT64_MAX}},
                                  std::nullopt)
                  .ok());
  EXPECT_EQ(count("jobs", a.id) + count("jobs", b.id), 0);
  const Job done = get(a.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, Bytes{9});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(scalar("SELECT wall_time_ns FROM task_metrics WHERE job_id = '" + a.id + "'"), 42);
  EXPECT_EQ(scalar("SELECT wall_time_ns FROM task_metrics WHERE job_id = '" + b.id + "'"), INT64_MAX);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), 2);

  // A second completion finds nothing Running and changes nothing.
  const Job pending = store(new_job("c2"));
  // This job was never claimed, so it is still Pending. The whole call is refused and its metric
  // is not recorded either, which leaves the count at two.
  auto refused = sqlite_complete_job(backend_, {{pending.id, "task", std::nullopt, 1}}, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "job not found: " + pending.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), 2);
  EXPECT_FALSE(sqlite_mark_job_complete(backend_, a.id, std::nullopt, std::nullopt).ok());

  // A single completion archives the job; claim and metric are the caller's.
  const Job single = store(new_job("c3"));
  claim("c3");
  ASSERT_TRUE(*sqlite_claim_execution(backend_, single.id, "w1"));
  ASSERT_TRUE(sqlite_mark_job_complete(backend_, single.id, Bytes{7}, std::nullopt).ok());
  EXPECT_EQ(count("jobs", single.id), 0);
  EXPECT_EQ(get(single.id).result, Bytes{7});
  // The remaining claim is the one taken just above: a single completion does not release it,
  // whereas the batch completion released a's.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), 2);
}

TEST_F(SqliteFinishTest, RetryAndRequeueGoBackToPending) {
  const Job job = store(new_job("r"));
  claim("r");
  // A retry raises the count from 0 to 1, moves the due time and clears the start time. The due
  // time of 500 is long past, so the job can be claimed again at once below.
  ASSERT_TRUE(sqlite_schedule_retry(backend_, job.id, 500, std::nullopt).ok());
  Job retried = get(job.id);
  EXPECT_EQ(retried.status, JobStatus::Pending);
  EXPECT_EQ(retried.retry_count, 1);
  EXPECT_EQ(retried.scheduled_at, 500);
  EXPECT_FALSE(retried.started_at.has_value());
  EXPECT_EQ(sqlite_schedule_retry(backend_, "missing", 1, std::nullopt).error().to_string(),
            "job not found: missing");

  EXPECT_FALSE(*sqlite_requeue_job(backend_, job.id, 600));  // Pending: not requeued
  claim("r");
  ASSERT_TRUE(*sqlite_claim_execution(backend_, job.id, "w"));
  // Unlike a retry, a requeue leaves the retry count at 1, and it releases the execution claim
  // itself.
  EXPECT_TRUE(*sqlite_requeue_job(backend_, job.id, 600));
  EXPECT_EQ(get(job.id).retry_count, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 0);
}

TEST_F(SqliteFinishTest, DeadLetterCascadesOverAChainAndADiamond) {
  // Chain C -> B -> A, and a diamond D depending on A and on B.
  const Job a = store(new_job("a"));
  const Job b = store_after("b", {a.id});
  const Job c = store_after("c", {b.id});
  const Job d = store_after("d", {a.id, b.id});
  // Only a Running job can be dead-lettered, so "a" is claimed first; its dependents stay Pending.
  claim("a");
  // The metadata is changed in this copy and not in the stored row. The 2 that reaches the
  // `dlq_retry_count` column below is therefore read from the job the caller passes in.
  Job failing = a;
  failing.metadata = R"({"__dlq_retry_count": 2})";
  ASSERT_TRUE(sqlite_fail_job(backend_, failing, "boom", std::nullopt).ok());

  EXPECT_EQ(get(a.id).status, JobStatus::Dead);
  EXPECT_EQ(get(a.id).error, "boom");
  EXPECT_EQ(scalar("SELECT dlq_retry_count FROM dead_letter WHERE original_job_id = '" + a.id + "'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = '" + a.id +
                   "' AND queue = 'a' AND error = 'boom' AND payload = x'010203' AND failed_at > 0"),
            1);
  // Each dependent names the job that failed and not its direct dependency: c waits on b, yet its
  // error names a.
  for (const Job& dependent : {b, c, d}) {
    const Job cancelled = get(dependent.id);
    EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
    EXPECT_EQ(cancelled.error, "dependency failed: " + a.id);
  }
  // The root and three dependents make four rows. D is reachable through both A and B but is
  // archived once.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), 4);
}

// Dead-lettering and its cascade are one unit: when a dependent cannot be
// cancelled, the job stays Running with no dead-letter row, for a later
// failure or the reaper to finish whole.
TEST_F(SqliteFinishTest, ADeadLetterWhoseCascadeFailsLeavesNoTrace) {
  const Job a = store(new_job("a"));
  const Job b = store_after("b", {a.id});
  claim("a");
  // The trigger refuses to archive b, so the failure strikes in the cascade and the work already
  // done for a has to be rolled back with it.
  exec("CREATE TRIGGER refuse_dependent BEFORE INSERT ON archived_jobs WHEN NEW.queue = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(sqlite_fail_job(backend_, a, "boom", std::nullopt).ok());
  EXPECT_EQ(get(a.id).status, JobStatus::Running);
  EXPECT_EQ(get(b.id).status, JobStatus::Pending);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter"), 0);

  exec("DROP TRIGGER refuse_dependent");
  // The same call now succeeds, which shows that the failed attempt left a state that can be
  // finished later.
  ASSERT_TRUE(sqlite_fail_job(backend_, a, "boom", std::nullopt).ok());
  EXPECT_EQ(get(a.id).status, JobStatus::Dead);
  EXPECT_EQ(get(b.id).status, JobStatus::Cancelled);
}

TEST_F(SqliteFinishTest, DeadLetterCascadePassesARunningJobAndCancelsWhatWaitsBehindIt) {
  const Job a = store(new_job("chain-a"));
  const Job b = store_after("chain-b", {a.id});
  const Job c = store_after("chain-c", {b.id});
  // The status is set by SQL because b still waits on a and a normal claim would not return it.
  exec("UPDATE jobs SET status = 1 WHERE id = '" + b.id + "'");
  // The last argument is the metadata of the dead-letter row, stored as given.
  ASSERT_TRUE(sqlite_fail_job(backend_, a, "boom", R"({"shed":"rate_limit"})").ok());
  EXPECT_EQ(get(b.id).status, JobStatus::Running);
  // The cascade goes on through b, although b itself is left running: c is cancelled on behalf of
  // a.
  EXPECT_EQ(get(c.id).error, "dependency failed: " + a.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter WHERE metadata = '{\"shed\":\"rate_limit\"}'"), 1);
}

// Cancelling by the caller and a run stopped on request both cancel what
// waits on the job; expiry inside a claim is covered with the claim.
TEST_F(SqliteFinishTest, EveryCancellationCascades) {
  struct Case {
    const char* what;
    bool running;
    std::function<Status(const std::string&)> cancel;
  };
  const std::vector<Case> cases{
      {"cancel", false,
       [&](const std::string& id) -> Status {
         // Cancelling reports through a bool whether it did anything. A false is turned into an
         // error here so that both cases can be checked as a plain Status.
         DROVEK_TRY_ASSIGN(const bool cancelled, sqlite_cancel_job(backend_, id, std::nullopt));
         if (!cancelled) return CoreError::storage("not cancelled");
         return {};
       }},
      {"stopped on request", true,
       [&](const std::string& id) { return sqlite_mark_job_cancelled(backend_, id, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A queue for each case, so that the claim below takes this root.
    const std::string queue = std::string("cancel-") + c.what;
    const Job root = store(new_job(queue));
    const Job dependent = store_after("waiting", {root.id});
    // Stopping on request applies to a Running job, while a plain cancel applies to a Pending one,
    // so the claim is made for the second case alone.
    if (c.running) claim(queue);
    ASSERT_TRUE(c.cancel(root.id).ok());
    EXPECT_EQ(get(root.id).status, JobStatus::Cancelled);
    EXPECT_EQ(get(dependent.id).status, JobStatus::Cancelled);
    EXPECT_EQ(get(dependent.id).error, "dependency cancelled: " + root.id);
  }
}

TEST_F(SqliteFinishTest, CancelCascadesAndLeavesRunningDependentsAlone) {
  const Job root = store(new_job("root"));
  const Job running = store_after("running", {root.id});
  exec("UPDATE jobs SET status = 1 WHERE id = '" + running.id + "'");
  const Job leaf = store_after("leaf", {running.id});

  EXPECT_TRUE(*sqlite_cancel_job(backend_, root.id, std::nullopt));
  EXPECT_EQ(get(root.id).status, JobStatus::Cancelled);
  EXPECT_EQ(get(running.id).status, JobStatus::Running);
  EXPECT_EQ(get(leaf.id).error, "dependency cancelled: " + root.id);
  // Neither a job that is already cancelled nor one that is Running can be cancelled this way.
  // Both answers are false and not an error.
  EXPECT_FALSE(*sqlite_cancel_job(backend_, root.id, std::nullopt));
  EXPECT_FALSE(*sqlite_cancel_job(backend_, running.id, std::nullopt));
}

TEST_F(SqliteFinishTest, FailingAJobThatAlreadyCompletedDoesNothing) {
  const Job job = store(new_job("late"));
  const Job dependent = store_after("after", {job.id});
  claim("late");
  ASSERT_TRUE(sqlite_mark_job_complete(backend_, job.id, std::nullopt, std::nullopt).ok());
  // The worker still holds a copy of the job from before it completed. The late failure is
  // reported as success but changes nothing, and the cascade must not run, or the dependent would
  // be cancelled although its dependency succeeded.
  ASSERT_TRUE(sqlite_fail_job(backend_, job, "late failure", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter"), 0);
  EXPECT_EQ(get(job.id).status, JobStatus::Complete);
  EXPECT_EQ(get(dependent.id).status, JobStatus::Pending);
}

// More dependents than SQLite binds in one statement: the IN lists go in
// chunks, all inside the one cascade transaction.
TEST_F(SqliteFinishTest, AWideFanOutStillCascades) {
  const Job root = store(new_job("fan"));
  std::vector<NewJob> dependents(40'000, new_job("fanout"));
  for (auto& d : dependents) d.depends_on = {root.id};
  ASSERT_TRUE(sqlite_enqueue_batch(backend_, dependents).ok());
  // Builds may raise SQLite's bind limit far above the default; hold every
  // pooled connection to 999 binds, the smallest limit SQLite was built with.
  std::vector<sqlite::Pool::Lease> leases;
  // The leases are kept until the loop ends so that each checkout has to hand out a different
  // connection; returned one by one, the same connection could come back each time. The bind limit
  // belongs to a single connection.
  for (int i = 0; i < 8; ++i) {
    auto lease = backend_.pool->checkout();
    ASSERT_TRUE(lease.ok());
    sqlite3_limit((*lease)->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
    leases.push_back(std::move(*lease));
  }
  // Returns the connections to the pool, since the cancel below needs one.
  leases.clear();
  ASSERT_TRUE(*sqlite_cancel_job(backend_, root.id, std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
  // Status 5 is Cancelled: 40,000 dependents and the root.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 5"), 40'001);
}

// A cancel and its cascade are one transaction: a failure in a late chunk
// leaves neither the root nor any dependent cancelled, and the cancel can be
// tried again.
TEST_F(SqliteFinishTest, ACascadeFailingInALateChunkCancelsNoDependent) {
  const Job root = store(new_job("fan"));
  std::vector<NewJob> dependents(1'200, new_job("fanout"));
  for (auto& d : dependents) d.depends_on = {root.id};
  ASSERT_TRUE(sqlite_enqueue_batch(backend_, dependents).ok());
  // The root is archived first; the trigger fires inside the third chunk.
  exec("CREATE TRIGGER refuse_late BEFORE INSERT ON archived_jobs "
       "WHEN (SELECT COUNT(*) FROM archived_jobs) > 1100 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The count passes 1,100 once the root and 1,100 dependents are archived, so the next dependent
  // is refused with 100 still to go, itself included.
  auto cancelled = sqlite_cancel_job(backend_, root.id, std::nullopt);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().to_string().find("refused"), std::string::npos);
  // The root was archived before any dependent, so finding it Pending again shows that the
  // rollback reaches back past the earlier chunks to the start of the cancel.
  EXPECT_EQ(get(root.id).status, JobStatus::Pending);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 0 AND queue = 'fanout'"), 1'200);

  exec("DROP TRIGGER refuse_late");
  ASSERT_TRUE(*sqlite_cancel_job(backend_, root.id, std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 5"), 1'201);
}

}  // namespace
}  // namespace drovek
