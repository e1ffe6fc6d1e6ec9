/*
 * Checks how queue limits, task limits and the circuit breaker decide whether a job is dispatched,
 * deferred or dead-lettered. Two tests go through poll_once and read the outcome from the tables;
 * the last calls admission_gate directly to pin the order of the checks: queue bucket, breaker,
 * task bucket. The order matters because a token taken by an early check stays spent when a later
 * one refuses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core/scheduler/admission.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/poller.hpp"
#include "core/util/channel.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using testing::SchedulerHarness;

class SchedulerRateLimit : public SchedulerHarness {};

TEST_F(SchedulerRateLimit, QueueLimitDefersWhenTheTaskSaysDefer) {
  SchedulerConfig config;
  config.in_flight_cap = 10;
  auto state = make_state({"metered"}, config);
  // One token, with a refill too slow to give another during the test, so the second job is
  // refused.
  state->queue_configs["metered"].rate_limit = RateSpec{1, 1.0 / 60};
  auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
  const Job first = enqueue("metered", "untuned");
  const Job second = enqueue("metered", "untuned");

  const std::int64_t now = clock_->now_ms();
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
  // The second job is claimed, refused and deferred, which does not count as work. Its delay has a
  // base of 1000 ms plus up to half of that.
  EXPECT_EQ(poll_once(*state, sender), PollOutcome::Idle);
  std::optional<DispatchedJob> got;
  ASSERT_EQ(receiver.receive_for(std::chrono::milliseconds{0}, got), util::ReceiveStatus::Item);
  EXPECT_EQ(got->job.id, first.id);
  const Job deferred = load(second.id);
  EXPECT_EQ(deferred.status, JobStatus::Pending);
  EXPECT_GE(deferred.scheduled_at, now + 1000);
  EXPECT_LE(deferred.scheduled_at, now + 1500);
}

TEST_F(SchedulerRateLimit, TaskLimitWithDropDeadLettersWithItsMarker) {
  for (const std::uint64_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    const std::string queue = "drop" + std::to_string(batch);
    // The bucket is kept in the store under the task's name. A name shared by both rounds would
    // leave the second round without a token for its first job.
    const std::string task = "send" + std::to_string(batch);
    SchedulerConfig config;
    config.batch_size = batch;
    config.in_flight_cap = 10;
    auto state = make_state({queue}, config);
    TaskConfig settings;
    settings.rate_limit = RateSpec{1, 1.0 / 60};
    settings.on_excess_drop = true;
    register_task(*state, task, settings);
    auto [sender, receiver] = util::make_channel<DispatchedJob>(10);
    const Job first = enqueue(queue, task);
    const Job second = enqueue(queue, task);

    // At batch 4 this one pass sends the first job and sheds the second. At batch 1 it handles the
    // first alone, and the second needs a poll of its own.
    EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);
    if (batch == 1) {
      EXPECT_EQ(poll_once(*state, sender), PollOutcome::Work);  // the shed counts as work
    }
    EXPECT_EQ(load(first.id).status, JobStatus::Running);
    EXPECT_EQ(load(second.id).status, JobStatus::Dead);
    EXPECT_EQ(scalar("SELECT error FROM dead_letter WHERE original_job_id = '" + second.id + "'"),
              "rate_limit: task '" + task + "' is over its dispatch rate limit, and its on_excess is drop");
    EXPECT_EQ(scalar("SELECT metadata FROM dead_letter WHERE original_job_id = '" + second.id + "'"),
              R"({"shed":"rate_limit"})");
    // Shedding must also remove the execution claim, or a dead job would still look as if it were
    // being run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + second.id + "'"), 0);
  }
}

TEST_F(SchedulerRateLimit, GateOrderAndDecisions) {
  auto state = make_state({"q"});
  state->queue_configs["q"].rate_limit = RateSpec{1, 1.0 / 60};
  TaskConfig guarded;
  // The leading 1 lets the single failure recorded below open the breaker.
  guarded.circuit_breaker = BreakerSettings{1, 60'000, 300'000, 1, 1.0};
  guarded.rate_limit = RateSpec{1, 1.0 / 60};
  register_task(*state, "guarded", guarded);
  Job job;
  job.queue = "q";
  job.task_name = "guarded";

  // An open breaker defers by 5000: the queue's token is already spent, the
  // task's own bucket is never asked.
  ASSERT_TRUE(breaker_record_failure(state->storage, "guarded", clock_->now_ms()).ok());
  auto breaker_refused = admission_gate(*state, job);
  ASSERT_TRUE(breaker_refused.ok()) << breaker_refused.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Defer>(*breaker_refused));
  EXPECT_EQ(std::get<Defer>(*breaker_refused).delay_ms, 5000);
  // A bucket gets its row when it is asked for a token, so the row counts show which checks ran:
  // the queue's did, the task's did not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits WHERE key = 'queue:q'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits WHERE key = 'guarded'"), 0);

  // The queue bucket is empty now: its refusal follows the task's
  // on_excess, which is defer.
  auto queue_refused = admission_gate(*state, job);
  ASSERT_TRUE(queue_refused.ok());
  ASSERT_TRUE(std::holds_alternative<Defer>(*queue_refused));
  // 1000 and not 5000: the breaker is still open, so this delay shows that the queue bucket is
  // asked before the breaker.
  EXPECT_EQ(std::get<Defer>(*queue_refused).delay_ms, 1000);

  // With the breaker closed and no queue limit the task's bucket decides.
  state->queue_configs.clear();
  ASSERT_TRUE(breaker_record_success(state->storage, "guarded", clock_->now_ms()).ok());
  // Admitted on the task's single token, which the two refusals above left unspent; the next call
  // finds the bucket empty.
  auto admitted = admission_gate(*state, job);
  ASSERT_TRUE(admitted.ok());
  EXPECT_TRUE(std::holds_alternative<Admit>(*admitted));
  auto task_refused = admission_gate(*state, job);
  ASSERT_TRUE(task_refused.ok());
  ASSERT_TRUE(std::holds_alternative<Defer>(*task_refused));
  EXPECT_EQ(std::get<Defer>(*task_refused).delay_ms, 1000);

  // True selects drop over defer. The second argument goes into the message as given, so the
  // caller words it for a queue or for a task.
  const auto refusal = rate_limit_refusal(true, "queue 'q'");
  ASSERT_TRUE(std::holds_alternative<Drop>(refusal));
  EXPECT_EQ(std::get<Drop>(refusal).message,
            "rate_limit: queue 'q' is over its dispatch rate limit, and its on_excess is drop");
}

}  // namespace
}  // namespace drovek::scheduler
