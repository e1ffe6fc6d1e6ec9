/*
 * Drives the scheduler's reap step against a real job store and checks what it does to expired,
 * timed-out and orphaned jobs, stale claims and old locks. The fixture brings a job to Running
 * through the storage claims, the test then moves the harness clock or passes a later `now`, runs
 * the step, and reads the outcome back with SQL or `load`. Whether a job is touched depends on who
 * holds its execution claim and how old that worker's heartbeat is, so the tests set up claims and
 * worker rows separately. Many cases sit on both sides of a limit by one millisecond.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/maintenance_reap.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "support/claims.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using testing::SchedulerHarness;

class SchedulerMaintenanceReap : public SchedulerHarness {
 protected:
  void SetUp() override {
    // The override hides the harness's own SetUp, so it must be called here, and ahead of
    // `make_state`, which belongs to the harness.
    SchedulerHarness::SetUp();
    SchedulerConfig config;
    config.in_flight_cap = 100;
    state_ = make_state({"default"}, config);
  }

  // A job Running under `owner`'s execution claim (none for an empty
  // owner), with the given time-out.
  Job running(const std::string& owner, std::int64_t timeout_ms, std::int32_t max_retries = 3) {
    // The returned Job is the snapshot taken at enqueue. It doesn't follow later changes, so tests
    // use its id and call `load` for the current status.
    const Job job = enqueue("default", "t", max_retries);
    exec("UPDATE jobs SET timeout_ms = " + std::to_string(timeout_ms) + " WHERE id = '" + job.id + "'");
    // This claim moves the job to Running; the execution claim below is a separate record. The id
    // check holds only if no other job is due in the queue, so a test must not leave a claimable
    // one behind.
    auto claimed = storage_claim_next(state_->storage, {"default"}, clock_->now_ms(), std::nullopt, {});
    EXPECT_TRUE(claimed.ok() && claimed->has_value() && (*claimed)->id == job.id);
    if (owner.empty()) return job;
    auto owned = storage_claim_execution(state_->storage, job.id, claim_by(owner));
    EXPECT_TRUE(owned.ok() && *owned);
    return job;
  }

  // Adds only the worker's row, whose heartbeat decides whether it counts as alive. It claims
  // nothing, so a job can also be held by an owner that has no row at all.
  void worker(const std::string& id, std::int64_t last_heartbeat) {
    exec("INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads) VALUES ('" + id + "', " +
         std::to_string(last_heartbeat) + ", 'default', 'active', 1)");
  }

  std::string text(const std::string& sql) { return scalar(sql); }
  // Adds quotes but escapes nothing, so the id must not contain a single quote.
  std::string quoted(const std::string& id) { return "'" + id + "'"; }

  std::shared_ptr<SchedulerState> state_;
};

TEST_F(SchedulerMaintenanceReap, TheFirstReapExpiresDuePendingJobsAndCancelsTheirDependents) {
  NewJob request;
  request.queue = "default";
  request.task_name = "t";
  request.expires_at = clock_->now_ms() - 1;
  auto root = storage_insert_job(storage(), request);
  ASSERT_TRUE(root.ok());
  // The dependent gets no expiry of its own, so only its dependency on the root can cancel it.
  request.expires_at.reset();
  request.depends_on = {root->id};
  auto dependent = storage_insert_job(storage(), request);
  ASSERT_TRUE(dependent.ok());

  TickCounters counters;
  // Runs 99 ticks. The default reap period is 100, so the overdue job must still be Pending after
  // them, and the next tick reaps it.
  for (int tick = 1; tick < 100; ++tick) maintenance_tick(*state_, counters);
  EXPECT_EQ(load(root->id).status, JobStatus::Pending);

  maintenance_tick(*state_, counters);
  const Job expired = load(root->id);
  EXPECT_EQ(expired.status, JobStatus::Cancelled);
  EXPECT_EQ(expired.error, "expired");
  EXPECT_EQ(expired.completed_at, clock_->now_ms());
  const Job cancelled = load(dependent->id);
  EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
  EXPECT_EQ(cancelled.error, "dependency cancelled: " + root->id);
}

// Jobs that no live worker holds: here they have no execution claim at all,
// and are still within the grace that orphan recovery gives such jobs.
TEST_F(SchedulerMaintenanceReap, ATimedOutJobFailsThroughTheResultHandler) {
  TaskConfig task;
  task.retry_delays_ms = std::vector<std::int64_t>{7000};
  register_task(*state_, "t", task);
  struct Case {
    const char* name;
    std::int32_t max_retries;
    JobStatus expected;
  };
  for (const Case& c : {Case{"retries left", 3, JobStatus::Pending}, Case{"out of retries", 0, JobStatus::Dead}}) {
    SCOPED_TRACE(c.name);
    // Job and patient both reach Running at the same clock reading. After 5000 ms the first is
    // past its 2000 ms limit, while the second is far from its hour and has to survive the same
    // sweep.
    const Job job = running("", 2000, c.max_retries);
    const Job patient = running("", 3'600'000);
    in_flight_register(*state_, job.id, "t");
    clock_->advance(5000);  // past the 2000 ms, whatever the claim stamped

    run_reap_step(*state_, clock_->now_ms());
    const Job after = load(job.id);
    EXPECT_EQ(after.status, c.expected);
    EXPECT_EQ(text("SELECT error FROM job_errors WHERE job_id = " + quoted(job.id)), "job timed out after 2000ms");
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id = " + quoted(job.id)), 0);
    if (c.expected == JobStatus::Pending) {
      EXPECT_EQ(after.retry_count, 1);
      // The delay comes from the task's registered retry list. It also keeps this job out of the
      // second case: due 7000 ms from here, it can't be claimed in place of the job enqueued
      // there, as the clock moves only 5000 ms more.
      EXPECT_EQ(after.scheduled_at, clock_->now_ms() + 7000);
    } else {
      EXPECT_EQ(text("SELECT error FROM dead_letter WHERE original_job_id = " + quoted(job.id)),
                "job timed out after 2000ms");
    }
    // The entry registered before the reap must be released along with the failure, or it would go
    // on taking up in-flight room.
    EXPECT_TRUE(inflight_is_empty(*state_));
    EXPECT_EQ(load(patient.id).status, JobStatus::Running);
    // Removes the job still Running, so that the next case starts without it.
    exec("DELETE FROM jobs WHERE id = " + quoted(patient.id));
  }
}

// A live worker stops its own overrunning jobs where they run: failing them
// here would start them again while the first run goes on.
TEST_F(SchedulerMaintenanceReap, ATimedOutJobHeldByALiveWorkerIsLeftToThatWorker) {
  worker("worker-live", clock_->now_ms());
  const Job theirs = running("worker-live", 1000);
  // The scheduler's own id has no worker row here, yet its job must be left alone just like that
  // of a worker with a fresh heartbeat.
  const Job mine = running(state_->scheduler_id, 1000);
  clock_->advance(5000);

  run_reap_step(*state_, clock_->now_ms());
  for (const Job* held : {&theirs, &mine}) {
    EXPECT_EQ(load(held->id).status, JobStatus::Running);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors WHERE job_id = " + quoted(held->id)), 0);
  }
}

TEST_F(SchedulerMaintenanceReap, JobsOfDeadWorkersAreFailedUnderTheClaimTheyHeld) {
  const std::int64_t now = clock_->now_ms();
  // A heartbeat exactly 30,000 ms old still counts as alive; one millisecond more makes the worker
  // dead.
  worker("worker-dead", now - 30'001);
  worker("worker-live", now - 30'000);
  const Job orphan = running("worker-dead", 3'600'000);
  const Job live = running("worker-live", 3'600'000);
  // Held under the scheduler's own id with no heartbeat on record, so the absence of a row must
  // not make the scheduler treat its own job as orphaned.
  const Job own = running(state_->scheduler_id, 3'600'000);
  run_reap_step(*state_, now);
  // The failure went in under the dead worker's own claim, which went with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id = " + quoted(orphan.id)), 0);
  const Job recovered = load(orphan.id);
  EXPECT_EQ(recovered.status, JobStatus::Pending);
  EXPECT_EQ(recovered.retry_count, 1);
  EXPECT_EQ(text("SELECT error FROM job_errors WHERE job_id = " + quoted(orphan.id)),
            "worker worker-dead died; recovering in-flight job");
  for (const Job* kept : {&live, &own}) {
    EXPECT_EQ(load(kept->id).status, JobStatus::Running);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id = " + quoted(kept->id)), 1);
  }
}

TEST_F(SchedulerMaintenanceReap, ARunningJobWithoutAnyClaimIsTakenOverOnceItsGraceHasPassed) {
  // Claimed, but its worker died before recording the execution claim.
  const Job lost = enqueue("default", "t");
  auto claimed = storage_claim_next(state_->storage, {"default"}, clock_->now_ms(), std::nullopt, {});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  const std::int64_t started = clock_->now_ms();

  // The grace is measured against the `now` passed in, so the clock stays put. At 30,000 ms the
  // job is still left alone, and at 30,001 ms it is taken over.
  run_reap_step(*state_, started + 30'000);
  EXPECT_EQ(load(lost.id).status, JobStatus::Running);

  run_reap_step(*state_, started + 30'001);
  const Job recovered = load(lost.id);
  EXPECT_EQ(recovered.status, JobStatus::Pending);
  EXPECT_EQ(recovered.retry_count, 1);
  EXPECT_EQ(text("SELECT error FROM job_errors WHERE job_id = " + quoted(lost.id)),
            "no worker holds the job's execution claim; recovering in-flight job");
  // Counts the whole table: any claim taken to carry out the recovery must be gone afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
}

TEST_F(SchedulerMaintenanceReap, AWorkerRestartedUnderItsIdRecoversWhatItsPredecessorHeld) {
  // The predecessor's heartbeats and this worker's look the same: only the
  // start can tell its jobs from live ones.
  worker(state_->scheduler_id, clock_->now_ms());
  // With no retries allowed, the recovered job ends as Dead instead of going back to Pending.
  const Job held = running(state_->scheduler_id, 3'600'000, 0);
  // This owner has no worker row either. The start-up recovery goes by the id on the claim, so it
  // must pass over a job claimed under another id.
  const Job others = running("worker-other", 3'600'000);

  recover_previous_run(*state_);
  EXPECT_EQ(load(held.id).status, JobStatus::Dead);
  EXPECT_EQ(text("SELECT error FROM job_errors WHERE job_id = " + quoted(held.id)),
            "worker " + state_->scheduler_id + " died; recovering in-flight job");
  EXPECT_EQ(load(others.id).status, JobStatus::Running);
  EXPECT_EQ(text("SELECT worker_id FROM execution_claims WHERE job_id = " + quoted(others.id)), "worker-other");
}

TEST_F(SchedulerMaintenanceReap, AFailedTimeOutSweepLeavesOrphansToTheNextReap) {
  // No row exists for this owner, so no live worker holds the job and the time-out sweep has to
  // deal with it.
  const Job late = running("worker-gone", 1000);
  worker("worker-dead", 0);
  const Job orphan = running("worker-dead", 3'600'000);
  clock_->advance(5000);
  // The trigger refuses the retry write for the late job alone. If the orphan stays Running, it is
  // because the reap stopped after the failed sweep, not because its own update was refused.
  exec("CREATE TRIGGER refuse_retry BEFORE UPDATE ON jobs WHEN NEW.status = 0 AND OLD.id = " + quoted(late.id) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  run_reap_step(*state_, clock_->now_ms());
  EXPECT_EQ(load(orphan.id).status, JobStatus::Running);
  EXPECT_EQ(text("SELECT worker_id FROM execution_claims WHERE job_id = " + quoted(orphan.id)), "worker-dead");

  exec("DROP TRIGGER refuse_retry");
  // The clock hasn't moved: with the trigger gone, a repeated reap finishes both the late job and
  // the orphan.
  run_reap_step(*state_, clock_->now_ms());
  EXPECT_EQ(load(late.id).status, JobStatus::Pending);
  EXPECT_EQ(load(orphan.id).status, JobStatus::Pending);
}

TEST_F(SchedulerMaintenanceReap, ExpiredLocksAndHourOldClaimsAreRemoved) {
  const std::int64_t now = clock_->now_ms();
  // A lock whose expiry equals `now` is already expired; one that ends a millisecond later is
  // kept.
  exec("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES "
       "('expired', 'a', 0, " + std::to_string(now) + "), ('held', 'a', 0, " + std::to_string(now + 1) + ")");
  // A claim exactly one hour old (3,600,000 ms) stays, and one a millisecond older goes.
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES "
       "('stale', 'w', " + std::to_string(now - 3'600'001) + "), ('fresh', 'w', " + std::to_string(now - 3'600'000) +
       ")");

  run_reap_step(*state_, now);
  // `group_concat` joins all remaining names into one string, so a single comparison proves both
  // that one row stayed and that the other went.
  EXPECT_EQ(text("SELECT group_concat(lock_name) FROM distributed_locks"), "held");
  EXPECT_EQ(text("SELECT group_concat(job_id) FROM execution_claims"), "fresh");
}

}  // namespace
}  // namespace drovek::scheduler
