// Housekeeping over the Redis job indexes: bulk finishing of Pending jobs
// with their dependents, and the lookups of Running jobs that timed out or
// lost their worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_sweeps.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_claim;
using testing::redis_new_job;
using testing::redis_raw;
using testing::redis_store;
using testing::redis_stored;

// Sorts the ids, so comparisons don't depend on the order in which a lookup returns its jobs.
std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) out.push_back(job.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ids(const std::vector<ClaimedJob>& claimed) {
  std::vector<Job> jobs;
  for (const ClaimedJob& one : claimed) jobs.push_back(one.job);
  return ids(jobs);
}

TEST(RedisJobsSweeps, ExpiryFinishesOnlyPendingJobsPastTheirTime) {
  DROVEK_OPEN_REDIS(backend);
  // A fixed time instead of the clock puts expiry exactly on the boundary: now - 1 is past, now
  // isn't. The jobs are scheduled 600'000 ms after it, so the sweep has to end them before they
  // are due.
  const std::int64_t now = 1'000'000;
  const auto expiring = [&](std::optional<std::int64_t> expires_at, std::optional<std::string> namespace_) {
    NewJob request = redis_new_job("q", 0, now + 600'000);
    request.expires_at = expires_at;
    request.namespace_ = std::move(namespace_);
    return redis_store(backend, request);
  };
  const Job past = expiring(now - 1, std::nullopt);
  const Job at_now = expiring(now, std::nullopt);
  const Job never = expiring(std::nullopt, std::nullopt);
  const Job other_namespace = expiring(now - 1, "tenant");
  NewJob dependent = redis_new_job();
  dependent.depends_on = {past.id};
  const Job waiting = redis_store(backend, dependent);

  auto expired = redis_expire_pending_jobs(backend, now, std::nullopt);
  ASSERT_TRUE(expired.ok()) << expired.error().to_string();
  // The count covers the job that expired, not the dependent cancelled along with it.
  EXPECT_EQ(*expired, 1u);
  const Job gone = redis_stored(backend, past.id);
  EXPECT_EQ(gone.status, JobStatus::Cancelled);
  EXPECT_EQ(gone.error, "expired");
  EXPECT_EQ(gone.completed_at, now);
  EXPECT_EQ(redis_stored(backend, waiting.id).error, "dependency cancelled: " + past.id);
  // The comparison is strict, so the job expiring exactly at now stays, as does the one without an
  // expiry. A sweep without a namespace leaves tenant's job for the tenant sweep below.
  for (const Job& kept : {at_now, never, other_namespace}) {
    EXPECT_EQ(redis_stored(backend, kept.id).status, JobStatus::Pending);
  }
  EXPECT_EQ(redis_expire_pending_jobs(backend, now, std::string("tenant")).value(), 1u);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// Runs the same scenario through both sweeps, one by task name and one by queue, as they share the
// rule that Pending jobs are ended and Running ones are left.
TEST(RedisJobsSweeps, RevokeAndPurgeLeaveRunningJobs) {
  struct Case {
    const char* error;
    std::function<Result<std::uint64_t>(const RedisBackend&)> sweep;
  };
  const Case cases[] = {
      {"revoked", [](const RedisBackend& backend) { return redis_revoke_task(backend, "task"); }},
      {"purged", [](const RedisBackend& backend) { return redis_purge_queue(backend, "q"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    DROVEK_OPEN_REDIS(backend);
    const Job running = redis_store(backend, redis_new_job());
    ASSERT_EQ(redis_claim(backend)->id, running.id);
    NewJob tenant = redis_new_job();
    // Neither sweep is given a namespace, and both must still reach this job.
    tenant.namespace_ = "tenant";
    const Job pending = redis_store(backend, tenant);
    NewJob elsewhere = redis_new_job("other");
    elsewhere.task_name = "other";
    const Job untouched = redis_store(backend, elsewhere);

    auto finished = c.sweep(backend);
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(*finished, 1u);
    EXPECT_EQ(redis_stored(backend, pending.id).error, c.error);
    EXPECT_EQ(redis_stored(backend, running.id).status, JobStatus::Running);
    EXPECT_EQ(redis_stored(backend, untouched.id).status, JobStatus::Pending);
    EXPECT_EQ(c.sweep(backend).value(), 0u);
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
}

TEST(RedisJobsSweeps, RunningJobLookups) {
  DROVEK_OPEN_REDIS(backend);
  // Stores one job and claims it straight away, so that it is the one Pending job the claim can
  // return. Without an owner the job runs with no claim entry. On failure the helper returns an
  // empty Job rather than reading a missing value.
  const auto running = [&](std::int64_t timeout_ms, const std::optional<std::string>& owner,
                           std::optional<std::string> namespace_ = std::nullopt) {
    NewJob request = redis_new_job();
    request.timeout_ms = timeout_ms;
    request.namespace_ = namespace_;
    const Job job = redis_store(backend, request);
    auto claimed = redis_claim_next(backend, {"q"}, now_ms(), namespace_, {},
                                    owner ? std::optional(claim_by(*owner)) : std::nullopt);
    EXPECT_TRUE(claimed.ok() && claimed->has_value() && (*claimed)->id == job.id);
    return claimed.ok() && claimed->has_value() ? **claimed : Job{};
  };
  const Job of_dead = running(10, std::string("dead:1"));
  const Job of_live = running(10, std::string("live"));
  const Job unclaimed = running(10, std::nullopt);
  const Job no_timeout = running(0, std::string("dead:1"));
  // With the largest timeout, started_at + timeout_ms doesn't fit in 64 bits, so a sum that
  // wrapped to a negative deadline would wrongly list this job as timed out.
  const Job long_timeout = running(std::numeric_limits<std::int64_t>::max(), std::string("dead:1"));
  const Job foreign = running(10, std::string("dead:1"), "tenant");
  // Lies past each 10 ms timeout as long as the other jobs started within 990 ms of the first.
  const std::int64_t later = *of_dead.started_at + 1'000;

  auto timed_out = redis_list_running_jobs(backend, later, {"live"}, std::nullopt);
  ASSERT_TRUE(timed_out.ok());
  // of_live is left out because its owner is in the live list, no_timeout because 0 sets no limit,
  // and foreign because it belongs to a namespace.
  EXPECT_EQ(ids(*timed_out), ids({of_dead, unclaimed}));
  EXPECT_EQ(redis_list_running_jobs(backend, *of_dead.started_at + 10, {}, std::nullopt)->size(), 0u)
      << "started_at + timeout_ms equal to now is not past";

  // This lookup goes by the owner and not the timeout, so the jobs with no limit or a huge one
  // show up too. A job without a claim entry is listed with an empty owner.
  auto orphans = redis_find_unclaimed_running_jobs(backend, {"live"}, later, std::nullopt);
  ASSERT_TRUE(orphans.ok());
  std::map<std::string, std::string> owners;
  for (const ClaimedJob& orphan : *orphans) owners[orphan.job.id] = orphan.owner;
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{of_dead.id, "dead:1"},
                                                        {no_timeout.id, "dead:1"},
                                                        {long_timeout.id, "dead:1"},
                                                        {unclaimed.id, ""}}));
  // With a time of 0, earlier than each job's start, nothing is reported even though no owner is
  // named as live.
  EXPECT_EQ(redis_find_unclaimed_running_jobs(backend, {}, 0, std::nullopt)->size(), 0u);

  EXPECT_EQ(ids(redis_list_running_jobs_claimed_by(backend, "dead:1", std::string("tenant")).value()), ids({foreign}));
  EXPECT_EQ(ids(redis_list_running_jobs_claimed_by(backend, "live", std::nullopt).value()), ids({of_live}));
}

TEST(RedisJobsSweeps, ClaimsOfRunningJobsOutliveThePurge) {
  DROVEK_OPEN_REDIS(backend);
  NewJob request = redis_new_job();
  request.namespace_ = "tenant";
  const Job job = redis_store(backend, request);
  ASSERT_TRUE(redis_claim(backend, {"q"}, std::string("tenant")).has_value());
  // A claim on an id that has no stored job, so no Running job protects it from the purge.
  ASSERT_TRUE(redis_claim_execution(backend, "finished-long-ago", claim_by("w1")).value());

  // The cutoff lies a second ahead, so both claims are old enough to go; the tenant job's claim is
  // kept because that job is still Running.
  auto purged = redis_purge_execution_claims(backend, now_ms() + 1'000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 1u);
  const std::string claim = redis_key(backend, {"exec_claim", job.id});
  EXPECT_EQ(redis_raw(backend, {"EXISTS", claim}).integer, 1);

  // A release under the wrong namespace still answers ok but removes nothing, so the key itself
  // has to be checked.
  ASSERT_TRUE(redis_release_execution_claim(backend, job.id, std::string("other")).ok());
  EXPECT_EQ(redis_raw(backend, {"EXISTS", claim}).integer, 1) << "not the namespace's job";
  ASSERT_TRUE(redis_release_execution_claim(backend, job.id, std::string("tenant")).ok());
  EXPECT_EQ(redis_raw(backend, {"EXISTS", claim}).integer, 0);
}

}  // namespace
}  // namespace drovek
