/*
 * Runs the scheduler's poll step against a store and a bounded dispatch channel, and checks what
 * one pass claims, sends, defers or puts back. A typical test builds a state with make_state,
 * enqueues jobs, calls poll_once, drains the receiver, then reads the job and claim tables to see
 * that they agree with what was sent. Delays are checked against a time read from the harness
 * clock before the poll. Many tests loop over a batch size of 1 and a larger one, because the
 * single path and the batch path must keep the same rules. Those rounds share one store, so each
 * uses a queue name of its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/poller.hpp"
#include "core/scheduler/worker_dispatch.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/util/channel.hpp"
#include "support/claims.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using testing::SchedulerHarness;

class SchedulerPoller : public SchedulerHarness {
 protected:
  // Takes what the channel holds right now. The zero wait makes an empty channel end the loop at
  // once instead of blocking, and so does any other status than Item. Draining also frees the
  // slots, which lets a later poll claim again.
  std::vector<Job> drain(util::Receiver<DispatchedJob>& receiver) {
    std::vector<Job> jobs;
    std::optional<DispatchedJob> job;
    while (receiver.receive_for(std::chrono::milliseconds{0}, job) == util::ReceiveStatus::Item) {
      jobs.push_back(std::move(job->job));
      job.reset();
    }
    return jobs;
  }

  std::int64_t claims_of(const std::string& id) {
    return count("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'");
  }

  // The job is Pending again, due within [now + base, now + base * 1.5],
  // with no execution claim.
  void expect_put_back(const Job& job, std::int64_t now, std::int64_t base) {
    // The helper runs several times per test, so the trace tells which job a failure belongs to.
    SCOPED_TRACE(job.id);
    const Job stored = load(job.id);
    EXPECT_EQ(stored.status, JobStatus::Pending);
    EXPECT_GE(stored.scheduled_at, now + base);
    // The put-back delay is spread by up to half of its base, in integer arithmetic: a base of 250
    // allows 250 to 375 ms, a base of 100 allows 100 to 150. The caller must read `now` before the
    // poll, or the lower bound moves.
    EXPECT_LE(stored.scheduled_at, now + base + base / 2);
    EXPECT_EQ(claims_of(job.id), 0);
  }
};

TEST_F(SchedulerPoller, SinglePathDispatchesAndRegistersInFlight) {
  SchedulerConfig config;
  config.in_flight_cap = 4;
  auto state = make_state({"default"}, config);
  auto [sender, receiver] = util::make_channel<DispatchedJob>(4);
  const Job job = enqueue("default", "noop");

  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
  const auto sent = drain(receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, job.id);
  EXPECT_EQ(load(job.id).status, JobStatus::Running);
  // The execution claim must carry this scheduler's own id, since the row is what tells who runs
  // the job.
  EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" + job.id + "'"), state->scheduler_id);
  EXPECT_EQ(state->in_flight.count_for_task("noop"), 1u);
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);  // nothing left
}

TEST_F(SchedulerPoller, FullInFlightCapClaimsNothingAndAReleaseWakesTheLoop) {
  for (const std::uint64_t batch : {1u, 10u}) {
    SCOPED_TRACE(batch);
    SchedulerConfig config;
    config.in_flight_cap = 2;
    config.batch_size = batch;
    auto state = make_state({"q" + std::to_string(batch)}, config);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(8);
    state->in_flight.add("running-1", "t");
    state->in_flight.add("running-2", "t");
    const Job waiting = enqueue("q" + std::to_string(batch), "t");

    // Two registered jobs fill the cap of 2, so the poll leaves the job Pending although the
    // channel has all 8 slots free.
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);
    EXPECT_EQ(load(waiting.id).status, JobStatus::Pending);

    // This release takes the count from 2, the cap, to 1, and that step signals the loop that
    // there is room again. The next one goes from 1 to 0, where the loop was not held back, so the
    // wait runs out its 50 ms.
    in_flight_release_and_wake(*state, "running-1");
    EXPECT_EQ(state->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Wake);
    // A release below the cap does not wake.
    in_flight_release_and_wake(*state, "running-2");
    EXPECT_EQ(state->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Timer);
  }
}

TEST_F(SchedulerPoller, FullDispatchChannelClaimsNothingAndFinishedJobsWakeTheLoop) {
  struct Case {
    std::uint64_t batch;
    std::size_t channel_capacity;
    int finishes_to_wake;  // half of what one claim could fill, at least one
  };
  // The threshold is half the smaller of batch and capacity: 1 into 8 gives 0, raised to 1; 10
  // into 4 gives 4 / 2 = 2; 10 into 40 gives 10 / 2 = 5.
  for (const Case c : {Case{1, 1, 1}, Case{1, 8, 1}, Case{10, 4, 2}, Case{10, 40, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.batch << " into " << c.channel_capacity);
    const std::string queue = "full" + std::to_string(c.batch) + "-" + std::to_string(c.channel_capacity);
    SchedulerConfig config;
    // Far above the largest channel capacity of 40, so the channel is what stops the claims and
    // not the in-flight cap.
    config.in_flight_cap = 100;
    config.batch_size = c.batch;
    auto state = make_state({queue}, config);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(c.channel_capacity);
    for (std::size_t i = 0; i < c.channel_capacity; ++i) enqueue(queue, "t");
    const Job waiting = enqueue(queue, "t");
    // One pass claims at most a batch, so 40 slots at batch 10 take four passes. The loop has to
    // go on until a poll finds no free slot, because that poll is the one that arms the wake-up
    // tested below.
    while (poll_once(*state, sender) == PollOutcome::Work) {
    }
    EXPECT_EQ(sender.free_slots(), 0u);
    EXPECT_EQ(load(waiting.id).status, JobStatus::Pending);

    // Stops one finish short of the threshold: for 5 it reports four finishes, each followed by a
    // wait that times out, and the fifth below wakes. For a threshold of 1 the body does not run
    // at all.
    for (int i = 0; i + 1 < c.finishes_to_wake; ++i) {
      wake_if_refill_due(*state, 1);
      EXPECT_EQ(state->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Timer);
    }
    wake_if_refill_due(*state, 1);
    EXPECT_EQ(state->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Wake);
    // Only a poll that found the channel full arms the wake-up again.
    wake_if_refill_due(*state, 1);
    EXPECT_EQ(state->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Timer);

    // Several jobs finished together count at once.
    while (poll_once(*state, sender) == PollOutcome::Work) {
    }
    // Nothing has been drained, so the poll above found the channel still full and armed the
    // wake-up again. With a threshold of 2 this reports 2 + 3 = 5 finishes in one call: passing
    // the threshold must wake the loop, not just meeting it exactly.
    wake_if_refill_due(*state, static_cast<std::uint64_t>(c.finishes_to_wake) + 3);
    EXPECT_EQ(state->signals.wait(*clock_, std::chrono::milliseconds{50}), WaitEvent::Wake);
  }
}

TEST_F(SchedulerPoller, ClaimsAreBoundedByChannelSlotsAndInFlightRoom) {
  struct Case {
    std::uint64_t batch;
    std::size_t channel_capacity;
    std::size_t already_queued;  // items taking channel slots
    std::uint64_t cap;
    std::size_t registered;
    std::size_t expected_claims;
  };
  // The expected number is the smallest of batch, channel_capacity - already_queued and cap -
  // registered. The first row gives min(10, 3, 8 - 6) = 2, the second min(10, 5 - 2, 100) = 3, the
  // last min(1, 2 - 2, 100) = 0.
  const std::vector<Case> cases = {
      {10, 3, 0, 8, 6, 2},   // in-flight room is the bound
      {10, 5, 2, 100, 0, 3}, // free channel slots are the bound
      {2, 10, 0, 100, 0, 2}, // the batch size is the bound
      {1, 2, 2, 100, 0, 0},  // single path: no free slot, no claim
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    const std::string queue = "bounds" + std::to_string(round++);
    SchedulerConfig config;
    config.batch_size = c.batch;
    config.in_flight_cap = c.cap;
    auto state = make_state({queue}, config);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(c.channel_capacity);
    for (std::size_t i = 0; i < c.already_queued; ++i) {
      // An empty job will do, as the filler is there to take up a slot and has no row in the
      // store.
      DispatchedJob filler;
      ASSERT_EQ(sender.try_send(std::move(filler)), util::SendStatus::Sent);
    }
    for (std::size_t i = 0; i < c.registered; ++i) state->in_flight.add("other-" + std::to_string(i), "x");
    // More jobs than the largest batch of 10, so that a shortage of jobs is not what limits a
    // claim.
    for (int i = 0; i < 12; ++i) enqueue(queue, "t");

    poll_once(*state, sender);
    // The fillers come out of the channel too, hence the sum. The row count below then shows that
    // no job was marked as claimed beyond those that were sent.
    EXPECT_EQ(drain(receiver).size(), c.already_queued + c.expected_claims);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1 AND queue = '" + queue + "'"),
              static_cast<std::int64_t>(c.expected_claims));
  }
}

TEST_F(SchedulerPoller, ClosedChannelPutsEveryJobBackWithItsDelay) {
  for (const std::uint64_t batch : {1u, 5u}) {
    SCOPED_TRACE(batch);
    const std::string queue = "closed" + std::to_string(batch);
    SchedulerConfig config;
    config.batch_size = batch;
    config.in_flight_cap = 10;
    auto state = make_state({queue}, config);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(5);
    // Closing before the poll means the jobs can still be claimed but not handed over, so the pass
    // has to undo its own claims.
    receiver.close();
    const Job a = enqueue(queue, "t");
    const Job b = enqueue(queue, "t");

    const std::int64_t now = clock_->now_ms();
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);
    expect_put_back(a, now, 100);
    // With a batch of 1 the second job was not claimed by this poll, so its due time was not
    // pushed back and the window does not apply to it.
    if (batch > 1) expect_put_back(b, now, 100);
    EXPECT_TRUE(state->in_flight.size() == 0);
  }
}

// A poll does not claim while the channel has no free slot, so a send that meets a full channel
// cannot be set up through poll_once here. The test takes the steps of a claim by hand and calls
// dispatch_to_worker directly, as if the last slot had gone between the claim and the send.
TEST_F(SchedulerPoller, FullChannelAtSendPutsTheJobBackUnregistered) {
  SchedulerConfig config;
  config.in_flight_cap = 10;
  auto state = make_state({"default"}, config);
  auto [sender, receiver] = util::make_channel<DispatchedJob>(1);
  DispatchedJob filler;
  ASSERT_EQ(sender.try_send(std::move(filler)), util::SendStatus::Sent);
  const Job job = enqueue("default", "t");
  auto claimed = storage_claim_next(state->storage, {"default"}, clock_->now_ms(), std::nullopt, {});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  // Recorded under the same claim that is passed to dispatch_to_worker below, which has to remove
  // it again when the send fails.
  ASSERT_TRUE(*storage_claim_execution(state->storage, job.id, claim_by(state->scheduler_id)));

  PassCounts counts;
  const std::int64_t now = clock_->now_ms();
  const auto sent = dispatch_to_worker(*state, **claimed, claim_by(state->scheduler_id), now, counts, sender);
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  // A full channel is an ordinary outcome, not an error: the result is ok and holds false for a
  // job that was not sent.
  EXPECT_FALSE(*sent);
  expect_put_back(job, now, 100);
  // This can be true because the config sets a cap; without one the answer is false whatever is
  // running.
  EXPECT_TRUE(inflight_is_empty(*state));
}

TEST_F(SchedulerPoller, SustainedOverloadShedsWithTheCodelMarker) {
  for (const std::uint64_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    const std::string queue = "overloaded" + std::to_string(batch);
    SchedulerConfig config;
    config.batch_size = batch;
    config.in_flight_cap = 10;
    auto state = make_state({queue}, config);
    // A target of 100 ms and an interval of 1000 ms. A job that waited longer than the target is
    // shed once the overload has lasted for the interval.
    state->codel_params[queue] = CodelParams{100, 1000};
    auto [sender, receiver] = util::make_channel<DispatchedJob>(10);

    // Above target for the first time: the job passes and the overload
    // starts counting.
    const Job early = enqueue(queue, "t", 3, clock_->now_ms() - 1500);
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
    EXPECT_EQ(drain(receiver).size(), 1u);

    // Still above target a full interval later: dropped.
    clock_->advance(1000);
    const Job late = enqueue(queue, "t", 3, clock_->now_ms() - 1500);
    // A job shed for overload does not count as work, so the pass is Idle although it moved a job
    // to the dead letters.
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);
    EXPECT_TRUE(drain(receiver).empty());
    EXPECT_EQ(load(early.id).status, JobStatus::Running);
    EXPECT_EQ(load(late.id).status, JobStatus::Dead);
    EXPECT_EQ(scalar("SELECT error FROM dead_letter WHERE original_job_id = '" + late.id + "'"),
              "codel: sojourn 1500ms exceeded target 100ms under sustained overload");
    EXPECT_EQ(scalar("SELECT metadata FROM dead_letter WHERE original_job_id = '" + late.id + "'"),
              R"({"codel":true})");
    EXPECT_EQ(claims_of(late.id), 0);
  }
}

// The pauses are reread when the cache is more than 1000 ms old. At exactly 1000 ms the old answer
// still holds and the paused queue gives up a job; one millisecond later the pause takes effect.
TEST_F(SchedulerPoller, PausedQueueIsSkippedOnceTheCacheIsOlderThanASecond) {
  auto state = make_state({"paused", "open"});
  auto [sender, receiver] = util::make_channel<DispatchedJob>(8);
  exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('paused', 1, 0)");
  const Job first = enqueue("paused", "t");
  const Job second = enqueue("paused", "t");
  const Job other = enqueue("open", "t");

  // The cache is fresh at start: the pause does not show yet.
  clock_->advance(1000);
  ASSERT_EQ(poll_once(*state, sender), PollOutcome::Work);
  EXPECT_EQ(drain(receiver).at(0).id, first.id);

  clock_->advance(1);
  ASSERT_EQ(poll_once(*state, sender), PollOutcome::Work);
  EXPECT_EQ(drain(receiver).at(0).id, other.id);
  // Idle although a job is due: the one left sits in the paused queue, and skipping it must leave
  // it Pending.
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);
  EXPECT_EQ(load(second.id).status, JobStatus::Pending);

  // A refresh that cannot read the pauses counts nothing as paused.
  exec("ALTER TABLE queue_state RENAME TO queue_state_gone");
  clock_->advance(1001);
  // The pause row still exists under the table's other name, yet the job runs. A failed read gives
  // an empty set of pauses and does not keep the previous one.
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
  exec("ALTER TABLE queue_state_gone RENAME TO queue_state");
  EXPECT_EQ(drain(receiver).at(0).id, second.id);
}

// The batch claim marks all five jobs Running before the cap is checked job by job, so the count
// includes jobs not yet decided on. That is why the earliest jobs are deferred and the last two
// run; counting at another moment would change which jobs go through.
TEST_F(SchedulerPoller, QueueConcurrencyCapDefersTheJobsThatStorageCountsAsOverIt) {
  SchedulerConfig config;
  config.batch_size = 5;
  config.in_flight_cap = 10;
  auto state = make_state({"capped"}, config);
  state->queue_configs["capped"].max_concurrent = 2;
  auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(enqueue("capped", "t"));

  const std::int64_t now = clock_->now_ms();
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
  // Storage sees 5 Running; each deferral takes one off: 5, 4, 3 are over
  // the cap, then 2 and 2 are not.
  const auto sent = drain(receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, jobs[3].id);
  EXPECT_EQ(sent[1].id, jobs[4].id);
  for (int i = 0; i < 3; ++i) expect_put_back(jobs[i], now, 500);
  // Just the two sent jobs are registered. A deferred job left in the count would take up room
  // that nothing releases.
  EXPECT_EQ(state->in_flight.size(), 2u);
}

TEST_F(SchedulerPoller, PerTaskInFlightLimitDefersTheNextJob) {
  SchedulerConfig config;
  config.in_flight_cap = 10;
  auto state = make_state({"default"}, config);
  TaskConfig task;
  task.max_in_flight_per_task = 1;
  register_task(*state, "slow", task);
  auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
  // This job has no row in the store, so the refusal below shows that the per-task limit is judged
  // by the in-memory count and not by Running rows.
  state->in_flight.add("already-running", "slow");
  const Job job = enqueue("default", "slow");

  const std::int64_t now = clock_->now_ms();
  // The job was claimed and then deferred, and a pass that sends nothing this way reports Idle.
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);
  EXPECT_TRUE(drain(receiver).empty());
  const Job stored = load(job.id);
  EXPECT_EQ(stored.status, JobStatus::Pending);
  EXPECT_GE(stored.scheduled_at, now + 500);
  EXPECT_LE(stored.scheduled_at, now + 750);
}

TEST_F(SchedulerPoller, AClaimLeftOverByAnEarlierRunGivesWayToTheNewOne) {
  // A pending job nobody runs, with an execution claim some earlier run
  // failed to remove: the claim that comes with the job's claim replaces it.
  for (const std::uint64_t batch : {1u, 3u}) {
    SCOPED_TRACE(batch);
    const std::string queue = "shared" + std::to_string(batch);
    SchedulerConfig config;
    config.batch_size = batch;
    config.in_flight_cap = 10;
    auto state = make_state({queue}, config);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
    const Job job = enqueue(queue, "t");
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + job.id + "', 'elsewhere', 0)");

    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
    const auto dispatched = drain(receiver);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched.front().id, job.id);
    EXPECT_EQ(load(job.id).status, JobStatus::Running);
    // The row now names this scheduler instead of 'elsewhere'. Had the old row blocked the new
    // claim, the job could not have been dispatched.
    EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" + job.id + "'"), state->scheduler_id);
  }
}

// A job claimed while this scheduler still holds it under an earlier claim:
// once the earlier try's result has come in (a retry due at once, claimed
// before that outcome let go of its claim), it runs at once under the new
// claim; while that try may still run here (in flight, or unknown without a
// cap), it goes back for half a second, so that no second body runs beside
// the first.
TEST_F(SchedulerPoller, AJobHeldUnderAnEarlierClaimRunsOnlyOnceThatTryHasEnded) {
  struct Case {
    const char* name;
    bool capped;
    bool in_flight;
    bool runs;
  };
  const Case cases[] = {
      {"the earlier try ended", true, false, true},
      {"the earlier try still in flight", true, true, false},
      {"nothing counted in flight", false, false, false},
  };
  for (const std::uint64_t batch : {1u, 3u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, batch {}", c.name, batch));
      // Rounds that defer leave their job Pending, so the name holds both batch and case to keep a
      // later round from claiming it.
      const std::string queue = fmt::format("again-{}-{}", batch, c.name);
      SchedulerConfig config;
      config.batch_size = batch;
      // Without a cap, registrations are not kept. A job's absence from in_flight then proves
      // nothing about the earlier try, and the third case must wait like the second.
      if (c.capped) config.in_flight_cap = 10;
      auto state = make_state({queue}, config);
      auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
      const Job job = enqueue(queue, "t");
      ASSERT_TRUE(state->held_claims.hold(job.id, "earlier-claim", clock_->now_ms(), 0));
      if (c.in_flight) state->in_flight.add(job.id, "t");

      const std::int64_t now = clock_->now_ms();
      EXPECT_EQ(poll_once(*state, sender), c.runs ? PollOutcome::Work : PollOutcome::Idle);
      const auto sent = drain(receiver);
      if (c.runs) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, job.id);
        // Held under the claim the store gave this run, which its outcome names.
        const std::optional<std::string> token = state->held_claims.token_of(job.id);
        ASSERT_TRUE(token.has_value());
        EXPECT_NE(*token, "earlier-claim");
        EXPECT_EQ(scalar("SELECT claim_token FROM execution_claims WHERE job_id = '" + job.id + "'"), *token);
      } else {
        EXPECT_TRUE(sent.empty());
        expect_put_back(job, now, 500);
        // The earlier token stays held, so the try that may still be running can report its
        // outcome under its own claim.
        EXPECT_EQ(state->held_claims.token_of(job.id), std::optional<std::string>("earlier-claim"));
      }
    }
  }
}

TEST_F(SchedulerPoller, PassEndingOnAnErrorPutsItsClaimedJobsBack) {
  for (const std::uint64_t batch : {1u, 3u}) {
    SCOPED_TRACE(batch);
    const std::string queue = "broken" + std::to_string(batch);
    SchedulerConfig config;
    config.batch_size = batch;
    config.in_flight_cap = 10;
    auto state = make_state({queue}, config);
    TaskConfig task;
    // The breaker settings are what send these jobs to the breaker's storage, so the missing table
    // below can make the gate fail.
    task.circuit_breaker = BreakerSettings{3, 60'000, 300'000, 5, 0.8};
    register_task(*state, "guarded", task);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
    const Job a = enqueue(queue, "guarded");
    const Job b = enqueue(queue, "guarded");
    // The breaker gate now fails in storage for every job.
    exec("ALTER TABLE circuit_breakers RENAME TO circuit_breakers_gone");

    const std::int64_t now = clock_->now_ms();
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Failed);
    EXPECT_TRUE(drain(receiver).empty());
    expect_put_back(a, now, 250);
    // In a batch, an error on one job must not strand the others: all claimed jobs go back with
    // the 250 ms delay. At batch 1 the second job was not claimed.
    if (batch > 1) expect_put_back(b, now, 250);
    // The next round renames the table again, so it has to be back under its own name by then.
    exec("ALTER TABLE circuit_breakers_gone RENAME TO circuit_breakers");
  }
}

TEST_F(SchedulerPoller, FailedOverloadShedPutsTheWholeClaimBack) {
  for (const std::uint64_t batch : {1u, 3u}) {
    SCOPED_TRACE(batch);
    const std::string queue = "shedding" + std::to_string(batch);
    SchedulerConfig config;
    config.batch_size = batch;
    config.in_flight_cap = 10;
    auto state = make_state({queue}, config);
    state->codel_params[queue] = CodelParams{100, 1000};
    // Set by hand, this puts the start of the overload far more than the 1000 ms interval in the
    // past, so the first poll already sheds. The jobs' 500 ms wait is over the 100 ms target.
    state->codel_state.by_queue[queue].first_above_time = 1;  // overloaded for long
    auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
    const Job a = enqueue(queue, "t", 3, clock_->now_ms() - 500);
    const Job b = enqueue(queue, "t", 3, clock_->now_ms() - 500);
    // Shedding has to write a dead letter, so without this table the shed itself fails.
    exec("ALTER TABLE dead_letter RENAME TO dead_letter_gone");

    const std::int64_t now = clock_->now_ms();
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Failed);
    exec("ALTER TABLE dead_letter_gone RENAME TO dead_letter");
    // A shed that fails does not let the job run instead; it returns to Pending and is judged
    // again when next due.
    EXPECT_TRUE(drain(receiver).empty());
    expect_put_back(a, now, 250);
    if (batch > 1) expect_put_back(b, now, 250);
  }
}

TEST_F(SchedulerPoller, InflightIsEmptyNeedsACap) {
  auto uncapped = make_state({"default"});
  // False here means unknown, not busy: with no cap nothing is counted, as the size of 0 after a
  // registration shows.
  EXPECT_FALSE(inflight_is_empty(*uncapped));
  in_flight_register(*uncapped, "j", "t");
  EXPECT_EQ(uncapped->in_flight.size(), 0u);

  SchedulerConfig config;
  config.in_flight_cap = 1;
  auto capped = make_state({"default"}, config);
  EXPECT_TRUE(inflight_is_empty(*capped));
  in_flight_register(*capped, "j", "t");
  in_flight_register(*capped, "j", "t");  // a second registration counts once
  EXPECT_EQ(capped->in_flight.count_for_task("t"), 1u);
  EXPECT_FALSE(inflight_is_empty(*capped));
  // One release is enough after two registrations, because entries are kept by job id and not as a
  // running count.
  in_flight_release(*capped, "j");
  EXPECT_TRUE(inflight_is_empty(*capped));
}

}  // namespace
}  // namespace drovek::scheduler
