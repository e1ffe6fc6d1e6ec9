#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/maintenance_claims.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/util/channel.hpp"
#include "support/log_capture.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using testing::LogCapture;
using testing::SchedulerHarness;

// Measured from the earlier of the claim and the last heartbeat that
// reached the store: a claim taken while the keep-alive hangs is no younger
// than the heartbeat the store holds.
TEST(StartDecision, AClaimIsVouchedForWhileItAndTheLandedHeartbeatAreYoungAndUnbroken) {
  constexpr std::int64_t kAt = 1'000'000;
  struct Case {
    const char* name;
    std::optional<HeldClaims::Entry> held;
    std::int64_t heartbeat_at;
    std::int64_t now;
    std::uint64_t lapses_now;
    StartDecision expected;
  };
  const HeldClaims::Entry held{"token", kAt, 3};
  HeldClaims::Entry taken_back = held;
  taken_back.taken_back = true;
  const std::vector<Case> cases = {
      {"just taken", held, kAt, kAt, 3, StartDecision::Start},
      {"just under a third of the window", held, kAt, kAt + kFreshClaimMs - 1, 3, StartDecision::Start},
      {"a third of the window", held, kAt, kAt + kFreshClaimMs, 3, StartDecision::AskStore},
      {"long held", held, kAt, kAt + 45'000, 3, StartDecision::AskStore},
      {"a heartbeat landed since, the claim just under a third old", held, kAt + 5'000, kAt + kFreshClaimMs - 1, 3,
       StartDecision::Start},
      {"a heartbeat landed since, the claim a third old", held, kAt + 5'000, kAt + kFreshClaimMs, 3,
       StartDecision::AskStore},
      {"taken 8 s after the last landed heartbeat, just under a third since it", held, kAt - 8'000,
       kAt + kFreshClaimMs - 8'001, 3, StartDecision::Start},
      {"taken 8 s after the last landed heartbeat, a third since it", held, kAt - 8'000, kAt + kFreshClaimMs - 8'000, 3,
       StartDecision::AskStore},
      {"taken with the last landed heartbeat 20 s old", held, kAt - 20'000, kAt, 3, StartDecision::AskStore},
      {"no heartbeat recorded", held, 0, kAt, 3, StartDecision::AskStore},
      {"a lapse since", held, kAt, kAt + 1, 4, StartDecision::AskStore},
      {"a clock gone back before the claim", held, kAt - 1, kAt - 1, 3, StartDecision::AskStore},
      {"a clock gone back before the heartbeat", held, kAt + 2, kAt + 1, 3, StartDecision::AskStore},
      {"found taken back", taken_back, kAt, kAt, 3, StartDecision::LetGo},
      {"held no more under the claim", std::nullopt, kAt, kAt, 3, StartDecision::LetGo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_decision(c.held, c.heartbeat_at, c.now, c.lapses_now), c.expected);
  }
}

// A heartbeat whose answer comes a third of the window after the last one
// that landed was taken may have left the store without a fresh one.
TEST(HeartbeatLapsed, ALandingAThirdOfTheWindowAfterTheLastOrAClockGoneBack) {
  EXPECT_FALSE(heartbeat_lapsed(0));
  EXPECT_FALSE(heartbeat_lapsed(kFreshClaimMs - 1));
  EXPECT_TRUE(heartbeat_lapsed(kFreshClaimMs));
  EXPECT_TRUE(heartbeat_lapsed(-1));
}

// A worker's scheduler on a real store, a job claimed and dispatched to it
// as the poller does, and the check a pool makes before it starts the job.
class StartCheck : public SchedulerHarness {
 protected:
  void SetUp() override {
    SchedulerHarness::SetUp();
    fresh_state();
  }

  // A worker of its own for each case: what an earlier case held stays
  // with the earlier one.
  void fresh_state() {
    SchedulerConfig config;
    config.in_flight_cap = 4;
    state_ = make_state({"default"}, config);
    state_->scheduler_id = "worker-1";
    state_->heartbeat_landed.landed(clock_->now_ms());
  }

  DispatchedJob dispatched() {
    enqueue("default", "t");
    auto [sender, receiver] = util::make_channel<DispatchedJob>(4);
    EXPECT_EQ(poll_once(*state_, sender), PollOutcome::Work);
    std::optional<DispatchedJob> job;
    EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds{0}, job), util::ReceiveStatus::Item);
    EXPECT_TRUE(job->claim);
    return std::move(*job);
  }

  // As a worker that took the job back leaves it.
  void take_back(const std::string& job_id) {
    exec("UPDATE execution_claims SET worker_id = 'worker-2', claim_token = 'theirs' WHERE job_id = '" + job_id + "'");
  }

  bool let_go_of(const DispatchedJob& job) {
    return !state_->held_claims.token_of(job.job.id) && inflight_is_empty(*state_);
  }

  std::size_t warnings_for(const LogCapture& log, const std::string& job_id) {
    std::size_t found = 0;
    for (const auto& record : log.records()) {
      found += record.level == log::Level::Warn &&
               record.message == "job " + job_id + " was taken back from this worker before it started; it is not "
                                                   "run here";
    }
    return found;
  }

  std::shared_ptr<SchedulerState> state_;
};

TEST_F(StartCheck, AFreshClaimStartsWithoutAskingTheStore) {
  const DispatchedJob job = dispatched();
  // Were the store asked, it would say the claim is gone.
  take_back(job.job.id);
  clock_->advance(kFreshClaimMs - 1);
  EXPECT_TRUE(claim_vouched_for(*state_, job));
  EXPECT_TRUE(state_->held_claims.entry(job.job.id, job.claim->token)->started);
  // Once started, the claims check no longer marks it: its run goes on.
  EXPECT_FALSE(state_->held_claims.mark_taken_back(job.job.id, job.claim->token));
}

TEST_F(StartCheck, AClaimThatMayHaveLapsedIsCheckedInTheStore) {
  struct Case {
    const char* name;
    // How long before the claim the last heartbeat that landed was taken:
    // the keep-alive's stamp since hangs.
    std::int64_t heartbeat_age;
    std::int64_t held_for;
    bool lapse;
    bool taken_back;
  };
  const std::vector<Case> cases = {
      {"held long, still its own", 0, 45'000, false, false},
      {"held long, taken back", 0, 45'000, false, true},
      {"a heartbeat lapse, still its own", 0, 0, true, false},
      {"a heartbeat lapse, taken back", 0, 0, true, true},
      {"claimed young under an old heartbeat, still its own", 8'000, kFreshClaimMs - 8'000, false, false},
      {"claimed young under an old heartbeat, taken back", 8'000, kFreshClaimMs - 8'000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    fresh_state();
    clock_->advance(c.heartbeat_age);
    const DispatchedJob job = dispatched();
    if (c.taken_back) take_back(job.job.id);
    clock_->advance(c.held_for);
    if (c.lapse) state_->liveness_lapses.lapsed();
    EXPECT_EQ(claim_vouched_for(*state_, job), !c.taken_back);
    if (c.taken_back) {
      EXPECT_TRUE(let_go_of(job));
      if (log.capturing()) {
        EXPECT_EQ(warnings_for(log, job.job.id), 1u);
      }
      // Nothing of it was written: it runs under the other worker's claim.
      EXPECT_EQ(load(job.job.id).status, JobStatus::Running);
      EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" + job.job.id + "'"), "worker-2");
    } else {
      EXPECT_TRUE(state_->held_claims.entry(job.job.id, job.claim->token)->started);
      EXPECT_EQ(warnings_for(log, job.job.id), 0u);
    }
  }
}

// The claims check looks the other way too: a job held here, not started,
// whose claim the store gives this worker no more is marked, and let go of
// when it comes to start, however fresh its claim; one claimed a moment ago
// is left alone.
TEST_F(StartCheck, TheClaimsCheckMarksUnstartedJobsTakenBackFromThisWorker) {
  const DispatchedJob older = dispatched();
  take_back(older.job.id);
  clock_->advance(kClaimsCheckGraceMs + 1);
  const DispatchedJob recent = dispatched();
  take_back(recent.job.id);
  run_claims_check(*state_, clock_->now_ms());
  EXPECT_FALSE(state_->held_claims.entry(older.job.id, older.claim->token)->started);
  EXPECT_TRUE(state_->held_claims.entry(older.job.id, older.claim->token)->taken_back);
  EXPECT_FALSE(state_->held_claims.entry(recent.job.id, recent.claim->token)->taken_back);

  // Its claim is still fresh: the mark alone decides.
  EXPECT_FALSE(claim_vouched_for(*state_, older));
  EXPECT_FALSE(state_->held_claims.token_of(older.job.id));
  EXPECT_EQ(load(older.job.id).status, JobStatus::Running);
}

// A store that cannot say vouches for nothing: the job is not started, and
// once the store answers again the claims check puts it back in its queue.
TEST_F(StartCheck, AStoreThatCannotBeAskedStartsNothingAndTheJobGoesBackLater) {
  const DispatchedJob job = dispatched();
  clock_->advance(kFreshClaimMs);
  exec("ALTER TABLE execution_claims RENAME TO execution_claims_gone");
  EXPECT_FALSE(claim_vouched_for(*state_, job));
  exec("ALTER TABLE execution_claims_gone RENAME TO execution_claims");
  EXPECT_TRUE(let_go_of(job));
  EXPECT_EQ(load(job.job.id).status, JobStatus::Running);

  clock_->advance(kClaimsCheckIntervalMs);
  EXPECT_EQ(run_claims_check(*state_, clock_->now_ms()), 1u);
  EXPECT_EQ(load(job.job.id).status, JobStatus::Pending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
}

}  // namespace
}  // namespace drovek::scheduler
