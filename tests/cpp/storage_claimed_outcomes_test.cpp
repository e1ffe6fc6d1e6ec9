// What a run stores names the claim it was made under: once the job is
// taken from that claim (put back, or failed by a sweep that presumed its
// worker dead, and claimed again under a claim of its own), nothing the
// first run stores changes it any more.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/time.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::new_job;

const ExecutionClaim kFirst{"w1", "first-claim"};
const ExecutionClaim kSweep{"sweeper", "sweep-claim"};
const ExecutionClaim kSecond{"w2", "second-claim"};

class StorageClaimedOutcomes : public testing::StorageTest {
 protected:
  // A job of its own queue, claimed under `claim`.
  Job claimed_under(const ExecutionClaim& claim, const std::string& queue = "default") {
    const Job job = store(new_job(queue));
    EXPECT_EQ(next_under(claim, queue).id, job.id);
    return get(job.id);
  }
  // The next due job of the queue, claimed under `claim`.
  Job next_under(const ExecutionClaim& claim, const std::string& queue) {
    auto taken = storage_claim_next(backend(), {queue}, now_ms(), std::nullopt, {}, claim);
    EXPECT_TRUE(taken.ok() && taken->has_value());
    return taken.ok() && taken->has_value() ? **taken : Job{};
  }
  // The job put back from `from` and claimed again under `to`, as the
  // claims check or a sweep and another pass leave it.
  Job taken_back(const Job& job, const ExecutionClaim& from, const ExecutionClaim& to) {
    EXPECT_TRUE(storage_unclaim_job(backend(), job.id, 0, from).ok());
    return next_under(to, job.queue);
  }
  // The claim the store holds the job under, as "owner token", "" for none.
  std::string claim_of(const std::string& job_id) {
    for (const testing::ClaimRow& row : probe().claims())
      if (row.job_id == job_id) return row.worker_id + " " + row.token;
    return "";
  }
};

// Everything a run may store of its job, each under the claim it names.
struct Write {
  const char* name;
  std::function<Status(const StorageBackend&, const std::string& job_id, const ExecutionClaim&)> store;
};

Status failed(Result<FailureStored> stored) { return stored.ok() ? Status{} : Status(std::move(stored).error()); }

const std::vector<Write>& writes() {
  static const std::vector<Write> all = {
      {"success",
       [](const StorageBackend& b, const std::string& id, const ExecutionClaim& claim) {
         return storage_complete_jobs(b, {JobSuccess{id, "task", Bytes{1}, 5, "", claim}}, std::nullopt);
       }},
      {"failure retried",
       [](const StorageBackend& b, const std::string& id, const ExecutionClaim& claim) {
         return failed(storage_fail_attempt(b, FailedAttempt{id, "task", "boom", 0, 5, "", claim}, RetryAt{0},
                                            std::nullopt));
       }},
      {"failure dead-lettered",
       [](const StorageBackend& b, const std::string& id, const ExecutionClaim& claim) {
         return failed(storage_fail_attempt(b, FailedAttempt{id, "task", "boom", 0, 5, "", claim},
                                            DeadLetterMove{}, std::nullopt));
       }},
      {"cancellation",
       [](const StorageBackend& b, const std::string& id, const ExecutionClaim& claim) -> Status {
         auto cancelled = storage_cancel_run(b, CancelledRun{id, "task", 5, "", claim}, std::nullopt);
         return cancelled.ok() ? Status{} : Status(std::move(cancelled).error());
       }},
      {"progress",
       [](const StorageBackend& b, const std::string& id, const ExecutionClaim& claim) {
         return storage_update_progress(b, id, 99, std::nullopt, claim);
       }},
      {"put back",
       [](const StorageBackend& b, const std::string& id, const ExecutionClaim& claim) {
         return storage_unclaim_job(b, id, 0, claim);
       }},
  };
  return all;
}

TEST_P(StorageClaimedOutcomes, WhatARunTakenBackStoresLateChangesNothing) {
  for (const Write& write : writes()) {
    SCOPED_TRACE(write.name);
    open_fresh_store();
    const Job job = claimed_under(kFirst);
    // The job is taken from the first run and runs under another claim.
    const Job taken = taken_back(job, kFirst, kSweep);
    ASSERT_EQ(taken.id, job.id);
    Status late = write.store(backend(), job.id, kFirst);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), ErrorKind::JobTakenBack) << late.error().to_string();
    EXPECT_EQ(get(job.id), taken);
    EXPECT_EQ(claim_of(job.id), "sweeper sweep-claim");
    EXPECT_TRUE(metrics_of(job.id).empty());
    EXPECT_TRUE(probe().job_errors().empty());

    // The sweep's failure stands, and the job runs again under a claim of
    // its own; the first run's write still changes nothing, the second's
    // does.
    ASSERT_TRUE(storage_fail_attempt(backend(), FailedAttempt{job.id, "task", "presumed dead", 0, 0, "", kSweep},
                                     RetryAt{0}, std::nullopt)
                    .ok());
    EXPECT_EQ(next_under(kSecond, job.queue).retry_count, 1);
    late = write.store(backend(), job.id, kFirst);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), ErrorKind::JobTakenBack);
    EXPECT_EQ(get(job.id).status, JobStatus::Running);
    EXPECT_EQ(claim_of(job.id), "w2 second-claim");
    EXPECT_TRUE(write.store(backend(), job.id, kSecond).ok());
    EXPECT_EQ(metrics_of(job.id).size(), std::string(write.name) == "progress" ||
                                                 std::string(write.name) == "put back"
                                             ? 1u
                                             : 2u);
  }
}

TEST_P(StorageClaimedOutcomes, AnOutcomeStoredBeforeItsReplyWasLostCountsAsStoredUnderItsClaim) {
  const Job job = claimed_under(kFirst);
  const JobSuccess success{job.id, "task", Bytes{7}, 5, "metric-of-the-success", kFirst};
  ASSERT_TRUE(storage_complete_jobs(backend(), {success}, std::nullopt).ok());
  // Tried again, as after a reply that never came: the claim is gone with
  // the move, yet the outcome is known as stored.
  EXPECT_TRUE(storage_complete_jobs(backend(), {success}, std::nullopt).ok());
  EXPECT_EQ(get(job.id).status, JobStatus::Complete);
  EXPECT_EQ(metrics_of(job.id).size(), 1u);
  EXPECT_EQ(claim_of(job.id), "");
}

// The outcomes that wait together are stored together: a taken-back one
// among them keeps none of the others from being stored.
TEST_P(StorageClaimedOutcomes, ABatchStoresItsOutcomesWhoseClaimsStillHold) {
  const Job kept = claimed_under(kSecond, "kept");
  const Job taken = claimed_under(kFirst, "taken");
  ASSERT_EQ(taken_back(taken, kFirst, kSweep).id, taken.id);
  OutcomeBatch batch;
  batch.successes = {JobSuccess{taken.id, "task", std::nullopt, 5, "m-taken", kFirst},
                     JobSuccess{kept.id, "task", std::nullopt, 5, "m-kept", kSecond}};
  const OutcomesStored stored = storage_store_outcomes(backend(), batch, std::nullopt);
  ASSERT_EQ(stored.successes.size(), 2u);
  ASSERT_FALSE(stored.successes[0].ok());
  EXPECT_EQ(stored.successes[0].error().kind(), ErrorKind::JobTakenBack);
  EXPECT_TRUE(stored.successes[1].ok()) << stored.successes[1].error().to_string();
  EXPECT_EQ(get(kept.id).status, JobStatus::Complete);
  EXPECT_EQ(get(taken.id).status, JobStatus::Running);
  EXPECT_EQ(claim_of(taken.id), "sweeper sweep-claim");
}

TEST_P(StorageClaimedOutcomes, AWorkerListsTheClaimsItHoldsAndNoOthers) {
  const Job mine = claimed_under(kFirst, "a");
  const Job also_mine = claimed_under(ExecutionClaim{kFirst.owner, "another-claim"}, "b");
  claimed_under(kSecond, "c");
  NewJob elsewhere = new_job("d");
  elsewhere.namespace_ = "tenant";
  store(elsewhere);
  ASSERT_TRUE(storage_claim_next(backend(), {"d"}, now_ms(), std::string("tenant"), {}, kFirst).ok());
  const Job finished = claimed_under(kFirst, "e");
  ASSERT_TRUE(storage_complete_jobs(backend(), {JobSuccess{finished.id, "task", std::nullopt, 5, "", kFirst}},
                                    std::nullopt)
                  .ok());

  auto held = storage_list_held_claims(backend(), kFirst.owner, std::nullopt);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  std::map<std::string, std::string> tokens;
  for (const ClaimedJob& claimed : *held) {
    tokens[claimed.job.id] = claimed.token;
    EXPECT_EQ(claimed.owner, kFirst.owner);
    EXPECT_NEAR(static_cast<double>(claimed.claimed_at), static_cast<double>(now_ms()), 60'000.0);
  }
  EXPECT_EQ(tokens, (std::map<std::string, std::string>{{mine.id, "first-claim"}, {also_mine.id, "another-claim"}}));
  EXPECT_EQ(storage_list_held_claims(backend(), kFirst.owner, std::string("tenant"))->size(), 1u);
  EXPECT_TRUE(storage_list_held_claims(backend(), "nobody", std::nullopt)->empty());
}

// The look a worker takes at its own claims: every job still running under
// a claim of the owner, with that claim's token and the job's record (its
// queue, for putting it back; neither payload nor result, which the look
// never uses), and nothing of the jobs that have left the owner's claims or
// run under another's.
TEST_P(StorageClaimedOutcomes, TheLookAtHeldClaimsKeepsToJobsRunningUnderTheOwnersClaims) {
  const std::int64_t later = now_ms() + 60'000;
  struct Case {
    const char* name;
    std::function<Job()> make;
    const char* listed_token;  // nullptr: not listed
  };
  const ExecutionClaim again{kFirst.owner, "claim-of-the-retry"};
  const Case cases[] = {
      {"held", [&] { return claimed_under(kFirst, "held"); }, "first-claim"},
      {"held under another claim of the owner",
       [&] { return claimed_under(ExecutionClaim{kFirst.owner, "another-claim"}, "other-token"); }, "another-claim"},
      {"retried at once and claimed again by the owner",
       [&] {
         const Job job = claimed_under(kFirst, "retried");
         EXPECT_TRUE(storage_fail_attempt(backend(), FailedAttempt{job.id, "task", "boom", 0, 5, "", kFirst},
                                          RetryAt{0}, std::nullopt)
                         .ok());
         return next_under(again, "retried");
       },
       "claim-of-the-retry"},
      {"taken back and claimed by another worker",
       [&] { return taken_back(claimed_under(kFirst, "taken"), kFirst, kSecond); }, nullptr},
      {"put back",
       [&] {
         const Job job = claimed_under(kFirst, "put-back");
         EXPECT_TRUE(storage_unclaim_job(backend(), job.id, later, kFirst).ok());
         return job;
       },
       nullptr},
      {"failed, its retry waiting",
       [&] {
         const Job job = claimed_under(kFirst, "waiting");
         EXPECT_TRUE(storage_fail_attempt(backend(), FailedAttempt{job.id, "task", "boom", 0, 5, "", kFirst},
                                          RetryAt{later}, std::nullopt)
                         .ok());
         return job;
       },
       nullptr},
      {"completed",
       [&] {
         const Job job = claimed_under(kFirst, "completed");
         EXPECT_TRUE(
             storage_complete_jobs(backend(), {JobSuccess{job.id, "task", std::nullopt, 5, "", kFirst}}, std::nullopt)
                 .ok());
         return job;
       },
       nullptr},
      {"another worker's", [&] { return claimed_under(kSecond, "others"); }, nullptr},
  };
  std::map<std::string, std::string> expected;  // job id -> token
  std::map<std::string, std::string> queues;    // job id -> queue
  std::map<std::string, std::string> names;     // job id -> case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Job job = c.make();
    ASSERT_FALSE(job.id.empty());
    names[job.id] = c.name;
    queues[job.id] = job.queue;
    if (c.listed_token) expected[job.id] = c.listed_token;
  }

  auto held = storage_list_held_claims(backend(), kFirst.owner, std::nullopt);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  std::map<std::string, std::string> listed;
  for (const ClaimedJob& claimed : *held) {
    SCOPED_TRACE(names[claimed.job.id]);
    listed[claimed.job.id] = claimed.token;
    EXPECT_EQ(claimed.owner, kFirst.owner);
    EXPECT_EQ(claimed.job.status, JobStatus::Running);
    EXPECT_EQ(claimed.job.queue, queues[claimed.job.id]);
    EXPECT_EQ(claimed.job.task_name, "task");
    EXPECT_TRUE(claimed.job.payload.empty());
    EXPECT_FALSE(claimed.job.result.has_value());
  }
  EXPECT_EQ(listed, expected);
}

DROVEK_STORAGE_SUITE(StorageClaimedOutcomes);

}  // namespace
}  // namespace drovek
