/*
 * Feeds finished runs to finalize_result and finalize_batch and reads the harness's database back
 * to see what each one left: the job's status and its error, metric, dead-letter and claim rows.
 * Tests that need a live job first bring it to Running under this scheduler's claim, then hand in
 * a result that names that claim or, in one test, names none. Storage failures are provoked by
 * renaming a table or changing a row behind the scheduler's back. The tests also cover what
 * finalizing does outside the job's own rows: in-flight bookkeeping, the wake-up signal, log
 * lines, the retry budget and the circuit breaker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/result_handler.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "support/claims.hpp"
#include "support/log_capture.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using testing::SchedulerHarness;

// gtest builds a new fixture for each test, so state_ and what hangs on it, such as in-flight
// jobs, held claims and signals, start afresh every time. Within one test they are shared by all
// the jobs it runs.
class SchedulerResultHandler : public SchedulerHarness {
 protected:
  // The base set-up has to run first, because make_state and clock_ come from the harness.
  void SetUp() override {
    SchedulerHarness::SetUp();
    SchedulerConfig config;
    // Well above the handful of jobs a test has in flight at once, so the cap plays no part in the
    // results.
    config.in_flight_cap = 100;
    state_ = make_state({"default"}, config);
  }

  // A job as the poller leaves it: Running, its execution claim held by
  // this scheduler, registered in flight.
  Job running(const std::string& task, std::int32_t max_retries = 3) {
    const Job job = enqueue("default", task, max_retries);
    // Takes the job off the queue the way a poll would, which is what turns it Running. The claim
    // must return the very job just enqueued, so no other job that is due may stand ahead of it in
    // the default queue.
    auto claimed = storage_claim_next(state_->storage, {"default"}, clock_->now_ms(), std::nullopt, {});
    // EXPECT and not ASSERT: gtest's fatal macros need a function that returns void, and this one
    // returns the job.
    EXPECT_TRUE(claimed.ok() && claimed->has_value() && (*claimed)->id == job.id);
    // Being Running is not enough: the execution claim is a row of its own, and finalizing
    // compares it with the claim in the result. It is made with the same claim_by call as claim()
    // below, so the two agree.
    auto owned = storage_claim_execution(state_->storage, job.id, claim_by(state_->scheduler_id));
    EXPECT_TRUE(owned.ok() && *owned);
    // Gives finalizing an entry to remove; the tests that end with inflight_is_empty depend on it
    // having been there.
    in_flight_register(*state_, job.id, task);
    return job;
  }

  // The claim the poller dispatched its jobs under, which their results carry.
  ExecutionClaim claim() const { return claim_by(state_->scheduler_id); }

  // The counts are those the result reports, not those of the stored job. A test can therefore
  // hand in retry_count 2 for a job that was enqueued a moment ago and whose own count is still 0.
  FailureResult failure(const Job& job, std::int32_t retry_count, std::int32_t max_retries,
                        bool should_retry = true) const {
    return FailureResult{job.id, job.task_name, "boom", retry_count, max_retries, 7, should_retry, false, {}, claim()};
  }

  // Table, column and id are pasted into the SQL text, not bound, so pass plain identifiers and
  // ids without quotes.
  std::int64_t rows(const std::string& table, const std::string& column, const std::string& id) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = '" + id + "'");
  }

  // Records, in order, each attempt error written and each job archived.
  void trace_writes() {
    // The autoincrementing seq records the order of the inserts themselves, so two writes in the
    // same millisecond can still be told apart.
    exec("CREATE TABLE write_trace (seq INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT)");
    // A trigger runs inside the statement that fires it, so it sees writes made deep in storage,
    // and a write that is rolled back takes its trace row with it.
    exec("CREATE TRIGGER trace_error AFTER INSERT ON job_errors BEGIN "
         "INSERT INTO write_trace (what) VALUES ('error ' || NEW.job_id); END");
    exec("CREATE TRIGGER trace_archive AFTER INSERT ON archived_jobs BEGIN "
         "INSERT INTO write_trace (what) VALUES ('archive ' || NEW.id); END");
  }
  // The sort sits in an inner query because group_concat joins its rows as they reach it.
  std::string traced() { return scalar("SELECT group_concat(what, ', ') FROM (SELECT what FROM write_trace ORDER BY seq)"); }

  std::shared_ptr<SchedulerState> state_;
};

// The failure is put between the two successes on purpose: the outcomes must come back in input
// order, a, b, c, although storage is written in the order b, a, c.
TEST_F(SchedulerResultHandler, SuccessesCompleteTogetherAfterTheFailuresInInputOrder) {
  const Job a = running("t");
  const Job b = running("t");
  const Job c = running("t");
  trace_writes();
  std::vector<JobResult> batch{SuccessResult{a.id, "t", Bytes{1}, 10, {}, claim()}, failure(b, 0, 3),
                               SuccessResult{c.id, "t", std::nullopt, 30, {}, claim()}};

  const auto outcomes = finalize_batch(*state_, std::move(batch));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcomes[0]->kind, OutcomeKind::Completed);
  EXPECT_EQ(outcomes[0]->job_id, a.id);
  EXPECT_EQ(outcomes[0]->wall_time_ns, 10);
  // Retry 0 of 3 leaves retries, so this failure goes back to the queue. It writes an attempt
  // error but no archive row, which is why b shows up once in the trace.
  EXPECT_EQ(outcomes[1]->kind, OutcomeKind::Retrying);
  EXPECT_EQ(outcomes[1]->job_id, b.id);
  EXPECT_EQ(outcomes[1]->queue, "default");
  EXPECT_EQ(outcomes[2]->kind, OutcomeKind::Completed);
  EXPECT_EQ(outcomes[2]->job_id, c.id);

  // The failure reached storage before the completion of either success.
  EXPECT_EQ(traced(), "error " + b.id + ", archive " + a.id + ", archive " + c.id);
  for (const Job* job : {&a, &c}) {
    EXPECT_EQ(load(job->id).status, JobStatus::Complete);
    EXPECT_EQ(rows("execution_claims", "job_id", job->id), 0);
    EXPECT_EQ(rows("task_metrics", "job_id", job->id), 1);
  }
  EXPECT_TRUE(inflight_is_empty(*state_));
  // An empty batch is allowed and gives an empty list of outcomes.
  EXPECT_TRUE(finalize_batch(*state_, {}).empty());
}

TEST_F(SchedulerResultHandler, AFullDispatchChannelIsRefilledOnceTheFinishedJobsAreStored) {
  const Job a = running("t");
  const Job b = running("t");
  // As a poll that found the channel full leaves it: two finishes to wait.
  state_->finishes_before_refill.store(2);
  // One finish out of the two awaited raises no signal, so the wait below runs out on its timer.
  ASSERT_EQ(finalize_batch(*state_, {SuccessResult{a.id, "t", std::nullopt, 1, {}, claim()}}).size(), 1u);
  EXPECT_EQ(state_->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Timer);
  // The second finish completes the count and wakes the poller. It is a failure, which shows that
  // any stored end frees room, not only a success.
  ASSERT_EQ(finalize_batch(*state_, {failure(b, 0, 3)}).size(), 1u);
  EXPECT_EQ(state_->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Wake);
}

// One bad job must not cost its neighbours their completion: after the batch call fails, each
// success is finalized by itself, and only the slot of the bad one holds an error.
TEST_F(SchedulerResultHandler, FailedBatchCompletionFallsBackToEachJob) {
  const Job a = running("t");
  const Job gone = running("t");
  const Job c = running("t");
  // Completing a job that is no longer Running fails the whole batch call.
  exec("UPDATE jobs SET status = 0 WHERE id = '" + gone.id + "'");

  const auto outcomes = finalize_batch(
      *state_, {SuccessResult{a.id, "t", std::nullopt, 1, {}, claim()},
                SuccessResult{gone.id, "t", std::nullopt, 2, {}, claim()},
                SuccessResult{c.id, "t", std::nullopt, 3, {}, claim()}});
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0].ok());
  EXPECT_EQ(outcomes[0]->job_id, a.id);
  // The error stays in the slot of the job it belongs to, so a caller can still match outcomes to
  // results by index.
  EXPECT_FALSE(outcomes[1].ok());
  ASSERT_TRUE(outcomes[2].ok());
  EXPECT_EQ(outcomes[2]->job_id, c.id);
  EXPECT_EQ(load(a.id).status, JobStatus::Complete);
  EXPECT_EQ(load(c.id).status, JobStatus::Complete);
  // Exactly one metric: the failed batch call left no row behind that the second, single attempt
  // would have doubled.
  EXPECT_EQ(rows("task_metrics", "job_id", a.id), 1);
  EXPECT_EQ(rows("execution_claims", "job_id", a.id), 0);
}

TEST_F(SchedulerResultHandler, FailureRetriesOrDeadLettersByCountAndVerdict) {
  struct Case {
    const char* name;
    std::int32_t retry_count;
    std::int32_t max_retries;
    bool should_retry;
    OutcomeKind expected;
  };
  // A retry needs both should_retry and retry_count < max_retries. So 2 of 3 is retried, 3 of 3 is
  // not, and 0 of 0 is dead at once. The last row has retries left, but the verdict alone ends it.
  const std::vector<Case> cases = {
      {"retries left", 0, 3, true, OutcomeKind::Retrying},
      {"last retry", 2, 3, true, OutcomeKind::Retrying},
      {"count reached the limit", 3, 3, true, OutcomeKind::Dead},
      {"max_retries 0 never retries", 0, 0, true, OutcomeKind::Dead},
      {"a final error with retries left", 0, 3, false, OutcomeKind::Dead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Job job = running("t", c.max_retries);
    // Read before finalizing, so that it is a lower bound for the time of the retry.
    const std::int64_t now = clock_->now_ms();

    const auto outcome = finalize_result(*state_, failure(job, c.retry_count, c.max_retries, c.should_retry));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->kind, c.expected);
    EXPECT_EQ(outcome->error, "boom");
    EXPECT_EQ(outcome->queue, "default");
    // The error row carries the result's retry_count as it stands, counted from 0, and is written
    // whether the job is retried or dead.
    EXPECT_EQ(scalar("SELECT attempt FROM job_errors WHERE job_id = '" + job.id + "'"),
              std::to_string(c.retry_count));
    EXPECT_EQ(scalar("SELECT succeeded FROM task_metrics WHERE job_id = '" + job.id + "'"), "0");
    EXPECT_EQ(rows("execution_claims", "job_id", job.id), 0);
    const Job stored = load(job.id);
    if (c.expected == OutcomeKind::Retrying) {
      EXPECT_EQ(outcome->retry_count, c.retry_count);
      EXPECT_EQ(stored.status, JobStatus::Pending);
      // The store raises its own count and does not take over the result's. In the "last retry"
      // case the result says 2, yet the job was enqueued at 0 and so stands at 1.
      EXPECT_EQ(stored.retry_count, 1);
      // No task settings: the fallback policy, anywhere up to 1000 ms ahead
      // on the first attempt, doubling with each attempt.
      EXPECT_GE(stored.scheduled_at, now);
      // The ceiling follows the count in the result: 1000 << 0 is 1000 ms for the first case and
      // 1000 << 2 is 4000 ms for "last retry".
      EXPECT_LE(stored.scheduled_at, now + (std::int64_t{1000} << c.retry_count));
      EXPECT_EQ(rows("dead_letter", "original_job_id", job.id), 0);
    } else {
      EXPECT_EQ(stored.status, JobStatus::Dead);
      EXPECT_EQ(scalar("SELECT error FROM dead_letter WHERE original_job_id = '" + job.id + "'"), "boom");
    }
  }
  EXPECT_TRUE(inflight_is_empty(*state_));
}

// Both jobs have retries left by count, so whatever sends the second to the dead letters can only
// be the budget their task shares.
TEST_F(SchedulerResultHandler, RetryBudgetRefusalDeadLettersWithItsMarker) {
  TaskConfig budgeted;
  // This budget covers one retry: the first failure spends it and the second, straight after, is
  // refused.
  budgeted.retry_budget = RateSpec{1, 1.0 / 3600};
  register_task(*state_, "budgeted", budgeted);
  const Job first = running("budgeted");
  const Job second = running("budgeted");

  const auto retried = finalize_result(*state_, failure(first, 0, 3));
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->kind, OutcomeKind::Retrying);
  // Without a namespace four colons stand in a row before the task name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits WHERE key = 'retry::::budgeted'"), 1);

  const auto refused = finalize_result(*state_, failure(second, 0, 3));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->kind, OutcomeKind::Dead);
  EXPECT_EQ(load(second.id).status, JobStatus::Dead);
  // The marker in metadata sets this dead letter apart from one whose retries ran out.
  EXPECT_EQ(scalar("SELECT metadata FROM dead_letter WHERE original_job_id = '" + second.id + "'"),
            "retry_budget_exhausted");

  // A budget that cannot be checked never blocks a retry.
  const Job third = running("budgeted");
  // With its table renamed the budget check fails with a storage error, which is a different thing
  // from a refusal.
  exec("ALTER TABLE rate_limits RENAME TO rate_limits_gone");
  const auto unchecked = finalize_result(*state_, failure(third, 0, 3));
  // Renamed back before the assertions, because a failing ASSERT leaves the test at once and would
  // skip it.
  exec("ALTER TABLE rate_limits_gone RENAME TO rate_limits");
  ASSERT_TRUE(unchecked.ok());
  EXPECT_EQ(unchecked->kind, OutcomeKind::Retrying);
  EXPECT_EQ(load(third.id).status, JobStatus::Pending);
}

// Four failures take the four ways out: retried, no retries left, final error, budget refused. The
// log is compared as a whole, so an extra line, a lost one or a changed order fails the test.
TEST_F(SchedulerResultHandler, EachStoredFailureIsLoggedWithWhetherAndWhenItIsRetried) {
  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  TaskConfig paced;
  // A listed delay is used without jitter, which is what lets the expected text say exactly 1.5 s.
  paced.retry_delays_ms = std::vector<std::int64_t>{1500};
  register_task(*state_, "paced", paced);
  TaskConfig budgeted;
  // A budget of 0 refuses the very first retry, so one job is enough here.
  budgeted.retry_budget = RateSpec{0, 1.0 / 3600};
  register_task(*state_, "budgeted", budgeted);
  const Job retried = running("paced");
  const Job spent = running("paced", 1);
  const Job final_error = running("paced");
  const Job over_budget = running("budgeted");

  for (const FailureResult& result : {failure(retried, 0, 3), failure(spent, 1, 1), failure(final_error, 0, 3, false),
                                      failure(over_budget, 0, 3)}) {
    ASSERT_TRUE(finalize_result(*state_, result).ok());
  }
  std::vector<std::string> logged;
  for (const auto& record : capture.records()) {
    // Other parts of the scheduler may log during the same calls; filtering by target keeps them
    // out of the exact comparison.
    if (record.target == "drovek::scheduler::result_handler") {
      logged.push_back(std::to_string(static_cast<int>(record.level)) + " " + record.message);
    }
  }
  // The leading digit is the record's level: 3 for a retry, 4 for a job moved to the dead letters.
  // Attempts are shown counted from 1, so retry_count 0 with max_retries 3 reads "attempt 1 of 4",
  // and 1 with 1 reads "attempt 2 of 2". A refused budget gives two lines, first the refusal at
  // level 3 and then the failure at level 4.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "3 task paced[" + retried.id + "] failed (attempt 1 of 4); retrying in 1.5 s: boom",
                        "4 task paced[" + spent.id + "] failed (attempt 2 of 2); no retries left, moved to the dead "
                        "letters: boom",
                        "4 task paced[" + final_error.id + "] failed (attempt 1 of 4); not retried after this error, "
                        "moved to the dead letters: boom",
                        "3 retry budget exhausted for budgeted; dead-lettering " + over_budget.id,
                        "4 task budgeted[" + over_budget.id + "] failed (attempt 1 of 4); retry budget exhausted, "
                        "moved to the dead letters: boom",
                    }));
}

// Each kind of result, for the job and claim given.
struct ResultKind {
  const char* name;
  // The claim is optional so that the same builders also serve the test whose results name none.
  std::function<JobResult(const std::string&, std::optional<ExecutionClaim>)> result;
};

// Built on first use and kept until the program ends, so the returned reference stays valid for
// the loops over it.
const std::vector<ResultKind>& result_kinds() {
  static const std::vector<ResultKind> kinds = {
      {"success",
       [](const std::string& id, std::optional<ExecutionClaim> claim) {
         return SuccessResult{id, "t", Bytes{1}, 1, {}, std::move(claim)};
       }},
      {"failure",
       [](const std::string& id, std::optional<ExecutionClaim> claim) {
         return FailureResult{id, "t", "boom", 0, 3, 7, true, false, {}, std::move(claim)};
       }},
      {"cancelled",
       [](const std::string& id, std::optional<ExecutionClaim> claim) {
         return CancelledResult{id, "t", 1, {}, std::move(claim)};
       }},
  };
  return kinds;
}

// Sends one result down either path, so that a test can demand the same behaviour of both.
Result<JobOutcome> finalized(SchedulerState& state, JobResult result, bool batch) {
  // The returned vector is a temporary, so its only outcome is moved out before it goes. at(0)
  // throws if the batch returned no slot, where an index would read past the end.
  if (batch) return std::move(finalize_batch(state, {std::move(result)}).at(0));
  return finalize_result(state, std::move(result));
}

// An outcome is stored only under the claim its run was dispatched under:
// one that names the claim of a job no longer in the store is refused as
// taken back, and nothing of it is written.
TEST_F(SchedulerResultHandler, AnOutcomeUnderAClaimTheStoreNoLongerHoldsIsRefusedAndStoresNothing) {
  // No job with this id was ever enqueued. The claim in the result is this scheduler's own, so the
  // refusal comes from what the store holds, not from a foreign claim.
  const std::string gone = "01890000-0000-7000-8000-000000000000";
  for (const ResultKind& kind : result_kinds()) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (batch ? " in a batch" : " alone"));
      const auto outcome = finalized(*state_, kind.result(gone, claim()), batch);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind(), ErrorKind::JobTakenBack);
      // Counting whole tables works because no job runs in this test. The turns share one
      // database, so a row left by an earlier turn would show up here as well.
      EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 0);
    }
  }
}

// A result that names no claim is a fault of the pool that built it: its
// outcome is not stored, and its job goes back to its queue without
// spending a retry, under the claim this worker holds it by. A job held
// here no more, or one the store gives another worker now, is left as it
// is: a later claim stands.
TEST_F(SchedulerResultHandler, AResultWithoutItsClaimStoresNothingAndPutsItsJobBack) {
  // Here: held_claims and the store's row agree. NotHeld: the row still names this scheduler, but
  // held_claims has no entry. Elsewhere: the entry is still here, but the row has passed to
  // another worker. Only the first lets the job be put back.
  enum class Holder { Here, NotHeld, Elsewhere };
  for (const ResultKind& kind : result_kinds()) {
    for (const bool batch : {false, true}) {
      for (const Holder holder : {Holder::Here, Holder::NotHeld, Holder::Elsewhere}) {
        SCOPED_TRACE(std::string(kind.name) + (batch ? " in a batch" : " alone") + " held " +
                     (holder == Holder::Here ? "here" : holder == Holder::NotHeld ? "no more" : "elsewhere now"));
        const Job job = running("t");
        if (holder != Holder::NotHeld) {
          // running() writes the store's claim row but makes no entry in held_claims, so the entry
          // is made here, first held and then started, both under the token the row was claimed
          // with.
          ASSERT_TRUE(state_->held_claims.hold(job.id, claim().token, clock_->now_ms(), 0));
          ASSERT_TRUE(state_->held_claims.start(job.id, claim().token));
        }
        if (holder == Holder::Elsewhere) {
          // Worker and token both change, as when another worker has claimed the job since, so the
          // token held here no longer matches the row.
          exec("UPDATE execution_claims SET worker_id = 'worker-2', claim_token = 'theirs' WHERE job_id = '" + job.id +
               "'");
        }
        const auto outcome = finalized(*state_, kind.result(job.id, std::nullopt), batch);
        ASSERT_FALSE(outcome.ok());
        // Worker, not JobTakenBack as for a claim the store no longer holds: a caller can tell an
        // internal fault from a job that was lost.
        EXPECT_EQ(outcome.error().kind(), ErrorKind::Worker);
        EXPECT_NE(outcome.error().to_string().find("job " + job.id + " came back from its run without its claim, an "
                                                   "internal fault"),
                  std::string::npos)
            << outcome.error().to_string();
        const Job stored = load(job.id);
        // Holds for the failure kind too, although its result asked for a retry: being put back is
        // not counted as one.
        EXPECT_EQ(stored.retry_count, 0);
        // Put back means both halves: Pending again and the claim row gone. A row left behind
        // would still mark the job as owned by this worker.
        if (holder == Holder::Here) {
          EXPECT_EQ(stored.status, JobStatus::Pending);
          EXPECT_EQ(rows("execution_claims", "job_id", job.id), 0);
        } else {
          // Still Running under the claim found in the store. Requeueing here could start a second
          // run beside the one that claim stands for.
          EXPECT_EQ(stored.status, JobStatus::Running);
          EXPECT_EQ(rows("execution_claims", "job_id", job.id), 1);
        }
        if (holder == Holder::Elsewhere) {
          EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" + job.id + "'"), "worker-2");
        }
        // What this worker remembers of the job is cleared for all three holders, even where the
        // store's row is left alone.
        EXPECT_FALSE(state_->held_claims.token_of(job.id));
        EXPECT_TRUE(inflight_is_empty(*state_));
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 0);
      }
    }
  }
}

TEST_F(SchedulerResultHandler, CancellationFinishesTheJobOrReportsWhyNot) {
  const Job job = running("t");
  const auto outcome = finalize_result(*state_, CancelledResult{job.id, "t", 5, {}, claim()});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->kind, OutcomeKind::Cancelled);
  EXPECT_EQ(outcome->queue, "default");
  EXPECT_EQ(load(job.id).status, JobStatus::Cancelled);
  EXPECT_EQ(rows("execution_claims", "job_id", job.id), 0);
  // A cancelled run still gets its metric, recorded as not succeeded.
  EXPECT_EQ(scalar("SELECT succeeded FROM task_metrics WHERE job_id = '" + job.id + "'"), "0");

  // A job storage could not finish is still Running: no cancellation is
  // reported for it.
  const Job stuck = running("t");
  // Cancelling archives the job, so without this table the finishing step itself fails.
  exec("ALTER TABLE archived_jobs RENAME TO archived_jobs_gone");
  const auto failed = finalize_result(*state_, CancelledResult{stuck.id, "t", 5, {}, claim()});
  exec("ALTER TABLE archived_jobs_gone RENAME TO archived_jobs");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(load(stuck.id).status, JobStatus::Running);
}

// The metric, the attempt error and the claim's release are written with the
// job's move: when one of them cannot be, the outcome is the slot's error and
// the job is still Running under its claim, with nothing of the outcome
// stored, so that its end can be stored whole later.
TEST_F(SchedulerResultHandler, ASideRecordThatCannotBeWrittenFailsTheWholeOutcome) {
  struct Case {
    const char* name;
    // Takes the job, since every case runs a new one. The lambdas capture this because claim() and
    // failure() belong to the fixture.
    std::function<JobResult(const Job&)> result;
  };
  const std::vector<Case> cases = {
      {"success", [this](const Job& job) { return SuccessResult{job.id, "t", Bytes{1}, 1, {}, claim()}; }},
      {"retry", [this](const Job& job) { return failure(job, 0, 3); }},
      {"dead letter", [this](const Job& job) { return failure(job, 0, 3, false); }},
      {"cancelled", [this](const Job& job) { return CancelledResult{job.id, "t", 1, {}, claim()}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Job job = running("t");
    // All four kinds of outcome write a metric, so hiding this one table is enough to break each
    // of them.
    exec("ALTER TABLE task_metrics RENAME TO task_metrics_gone");
    const auto outcomes = finalize_batch(*state_, {c.result(job)});
    exec("ALTER TABLE task_metrics_gone RENAME TO task_metrics");
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0].ok());
    // The table's name in the error shows that the metric write is what failed, not some earlier
    // step.
    EXPECT_NE(outcomes[0].error().to_string().find("task_metrics"), std::string::npos)
        << outcomes[0].error().to_string();
    const Job stored = load(job.id);
    EXPECT_EQ(stored.status, JobStatus::Running);
    // Matters most for the retry case: the raised count is undone together with the move back to
    // Pending.
    EXPECT_EQ(stored.retry_count, 0);
    // The claim must survive under this scheduler's id, because a later attempt to store the end
    // is accepted only under it.
    EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" + job.id + "'"),
              state_->scheduler_id);
    EXPECT_EQ(rows("job_errors", "job_id", job.id), 0);
    EXPECT_EQ(rows("task_metrics", "job_id", job.id), 0);
    EXPECT_EQ(rows("dead_letter", "original_job_id", job.id), 0);
  }
}

TEST_F(SchedulerResultHandler, FailuresCountTowardsTheBreakerAndSuccessesCloseIt) {
  TaskConfig guarded;
  // The leading 2 is the number of failures that open this breaker, so the loop below stores
  // exactly as many as it takes.
  guarded.circuit_breaker = BreakerSettings{2, 60'000, 300'000, 1, 1.0};
  register_task(*state_, "guarded", guarded);
  // Queries again on every call, since the state changes between the checks. In what follows "1"
  // is read after the failures and "0" after the success.
  const auto breaker_state = [&] {
    return scalar("SELECT state FROM circuit_breakers WHERE task_name = 'guarded'");
  };
  for (int i = 0; i < 2; ++i) {
    const Job job = running("guarded");
    ASSERT_TRUE(finalize_result(*state_, failure(job, 0, 3)).ok());
  }
  EXPECT_EQ(breaker_state(), "1");
  // running() claims straight from storage, so the open breaker does not keep this job from being
  // started.
  const Job ok = running("guarded");
  ASSERT_TRUE(finalize_batch(*state_, {SuccessResult{ok.id, "guarded", std::nullopt, 1, {}, claim()}})[0].ok());
  EXPECT_EQ(breaker_state(), "0");

  // Failures stored together count as many as stored one by one.
  const Job first = running("guarded");
  const Job second = running("guarded");
  // The breaker was closed again just above, so it opens only if both failures of the one batch
  // are counted.
  for (const auto& outcome : finalize_batch(*state_, {failure(first, 0, 3), failure(second, 0, 3)})) {
    ASSERT_TRUE(outcome.ok());
  }
  EXPECT_EQ(breaker_state(), "1");
}

}  // namespace
}  // namespace drovek::scheduler
