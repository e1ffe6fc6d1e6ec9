#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/scheduler/poll_loop.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/util/channel.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using std::chrono::milliseconds;

class SchedulerRoundTrip : public testing::SchedulerHarness {};

// The worker's view: the scheduler on a thread of its own, a pool that runs
// no-op jobs, results finalized on the calling thread, then a shutdown that
// closes the dispatch channel and ends both sides. The long receive is a
// deadline for a hung scheduler, not a measurement.
TEST_F(SchedulerRoundTrip, NoopJobIsDispatchedFinalizedAndArchived) {
  SchedulerConfig config;
  config.in_flight_cap = 4;
  config.poll_interval = milliseconds{1};
  auto state = scheduler_new(storage(), {"default"}, config, std::nullopt);
  state->scheduler_id = "worker-under-test";
  register_task(*state, "noop", TaskConfig{});
  const Job job = enqueue("default", "noop");

  auto [jobs_tx, jobs_rx] = util::make_channel<DispatchedJob>(4);
  auto [results_tx, results_rx] = util::make_channel<JobResult>(4);
  bool pool_saw_close = false;
  auto pool = [&pool_saw_close, jobs_rx = std::move(jobs_rx), results_tx = std::move(results_tx)]() mutable {
    for (;;) {
      std::optional<DispatchedJob> next;
      const auto status = jobs_rx.receive_for(milliseconds{100}, next);
      if (status == util::ReceiveStatus::Closed) break;
      if (status != util::ReceiveStatus::Item) continue;
      // The result carries back the claim the job came with.
      SuccessResult success{next->job.id, next->job.task_name, Bytes{42}, 1};
      success.claim = next->claim;
      results_tx.try_send(std::move(success));
    }
    pool_saw_close = true;
  };
  std::thread runner([&, jobs_tx = std::move(jobs_tx)]() mutable {
    scheduler_main(state, std::move(jobs_tx), std::move(pool), false);
  });

  std::optional<JobResult> result;
  ASSERT_EQ(results_rx.receive_for(std::chrono::seconds{30}, result), util::ReceiveStatus::Item);
  std::vector<JobResult> batch;
  batch.push_back(std::move(*result));
  const auto outcomes = finalize_batch(*state, std::move(batch));

  request_shutdown(*state);
  runner.join();
  EXPECT_TRUE(pool_saw_close);

  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].error().to_string();
  EXPECT_EQ(outcomes[0]->kind, OutcomeKind::Completed);
  EXPECT_EQ(outcomes[0]->job_id, job.id);
  const Job stored = load(job.id);
  EXPECT_EQ(stored.status, JobStatus::Complete);
  EXPECT_EQ(stored.result, (Bytes{42}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE id = '" + job.id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics WHERE job_id = '" + job.id + "' AND succeeded = 1"), 1);
  EXPECT_TRUE(inflight_is_empty(*state));
}

}  // namespace
}  // namespace drovek::scheduler
