// Storing and claiming jobs on Redis: the order of a claim, namespaces,
// dependencies kept out of the pending set, unique keys, debouncing and
// the expiry a claim meets.
#include <gtest/gtest.h>

#include <map>

#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/storage/redis/pending_layout.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_claim;
using testing::redis_count;
using testing::redis_new_job;
using testing::redis_raw;
using testing::redis_store;
using testing::redis_stored;
using testing::redis_yes;

// Stores five due jobs and a future one, then claims them one at a time and checks after each
// claim what the store holds: the Running record and the worker's claim entry.
TEST(RedisJobsClaim, ClaimsDueJobsByPriorityThenTime) {
  DROVEK_OPEN_REDIS(backend);
  struct Case {
    const char* name;
    std::int32_t priority;
    std::int64_t scheduled_at;
  };
  // Claimed in this order: higher priority first (clamped to 0..999, so
  // 5000 ranks with 999 and -7 with 0), then the earlier time.
  const Case due[] = {
      {"p5000-early", 5000, 100}, {"p999-late", 999, 200}, {"p10", 10, 50}, {"p0-early", -7, 10}, {"p0-late", 0, 20},
  };
  std::map<std::string, std::string> names;
  // The store order differs from the expected one, so the result can't come from insertion order.
  // The pair at -7 and 0 turns on the clamp: unclamped, 0 would rank first, but clamped both are 0
  // and time 10 goes before 20.
  for (const Case& c : {due[3], due[1], due[4], due[0], due[2]}) {
    names[redis_store(backend, redis_new_job("q", c.priority, c.scheduled_at)).id] = c.name;
  }
  // Has the top priority but is due ten minutes (600'000 ms) from now, so a claim that ignored the
  // due time would return it ahead of p10.
  const Job future = redis_store(backend, redis_new_job("q", 999, now_ms() + 600'000));
  for (const Case& c : due) {
    const auto job = redis_claim(backend);
    ASSERT_TRUE(job.has_value()) << c.name;
    EXPECT_EQ(names[job->id], c.name);
    EXPECT_EQ(job->status, JobStatus::Running);
    ASSERT_TRUE(job->started_at.has_value());
    EXPECT_EQ(redis_stored(backend, job->id), *job);
    // The entry holds the owner and its token, joined by a colon. Comparing it this way needs
    // claim_by to give the same token for w1 on each call.
    EXPECT_EQ(redis_raw(backend, {"GET", redis_key(backend, {"exec_claim", job->id})}).text,
              "w1:" + claim_by("w1").token);
  }
  EXPECT_FALSE(redis_claim(backend).has_value()) << "the future job is not due";
  EXPECT_EQ(redis_stored(backend, future.id).status, JobStatus::Pending);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// Four due jobs: one in tenant, one in other, and two without a namespace in different queues.
// Each claim below allows ten, so what limits the results is the namespace and the queue list, not
// the count.
TEST(RedisJobsClaim, NamespacesAndQueuesKeepApart) {
  DROVEK_OPEN_REDIS(backend);
  NewJob tenant = redis_new_job();
  tenant.namespace_ = "tenant";
  NewJob other = redis_new_job();
  other.namespace_ = "other";
  const Job tenant_job = redis_store(backend, tenant);
  redis_store(backend, other);
  const Job plain = redis_store(backend, redis_new_job());
  const Job second_queue = redis_store(backend, redis_new_job("q2"));

  auto batch = redis_claim_batch(backend, {"q", "q2"}, now_ms(), std::string("tenant"), 10, {}, std::nullopt);
  ASSERT_TRUE(batch.ok()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->front().id, tenant_job.id);

  // No namespace here means the jobs stored without one, not the jobs of all namespaces. The
  // queues are named in reverse of the order their jobs were stored, so q2's newer job must come
  // first.
  batch = redis_claim_batch(backend, {"q2", "q"}, now_ms(), std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, second_queue.id) << "queues in the caller's order";
  EXPECT_EQ((*batch)[1].id, plain.id);
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis::queue_pending_key(backend, "q", "other")}), 1) << "other's job stays";
  EXPECT_EQ(redis_count(backend, {"EXISTS", redis_key(backend, {"exec_claim", plain.id})}), 0) << "no owner given";
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// A namespace's claim reads its own pending set only: another namespace's
// jobs ahead of it in the queue are never read (one of them unreadable
// would fail any claim that reads it) and stay as they are.
TEST(RedisJobsClaim, AClaimReadsNoJobOfAnotherNamespace) {
  DROVEK_OPEN_REDIS(backend);
  const auto in = [](const std::string& ns, std::int32_t priority, std::int64_t at) {
    NewJob request = redis_new_job("q", priority, at);
    request.namespace_ = ns;
    return request;
  };
  std::vector<NewJob> theirs;
  // Times run 1'000, 1'010 up to 3'990, so the claim order of these jobs equals their order in the
  // batch, which the last claim relies on. Priority 10 puts them ahead of every job of a.
  for (int i = 0; i < 300; ++i) theirs.push_back(in("b", 10, 1'000 + 10 * i));
  auto stored = redis_enqueue_batch(backend, theirs);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  const Job plain = redis_store(backend, redis_new_job("q", 10, 1));
  const Job late = redis_store(backend, in("a", 0, 30));
  const Job early = redis_store(backend, in("a", 0, 10));
  const Job parent = redis_store(backend, in("a", 5, 50));
  // Ranks ahead of its parent (same priority, time 40 before 50), so it would be claimed first if
  // the dependency didn't hold it back.
  NewJob dependent = in("a", 5, 40);
  dependent.depends_on = {parent.id};
  const Job waiting = redis_store(backend, dependent);
  // The head of b's set, due at 1'000, so a claim that walked into b's jobs would meet it first.
  // Its record is kept so it can be put back before the checks at the end read the job.
  const std::string unreadable = stored->front().id;
  const std::string record = redis_raw(backend, {"GET", redis::job_key(backend, unreadable)}).text;
  redis_raw(backend, {"SET", redis::job_key(backend, unreadable), "not a record"});

  // Claims without an owner and returns the ids in claim order. A failed claim is reported with
  // EXPECT, since the bare return in ASSERT doesn't compile in a lambda that returns a value, and
  // yields an empty list.
  const auto claim = [&](const std::optional<std::string>& ns, std::uint64_t limit) {
    std::vector<std::string> ids;
    auto batch = redis_claim_batch(backend, {"q"}, now_ms(), ns, limit, {}, std::nullopt);
    EXPECT_TRUE(batch.ok()) << batch.error().to_string();
    if (batch.ok()) {
      for (const Job& job : *batch) ids.push_back(job.id);
    }
    return ids;
  };
  // The limit of 2 takes parent (priority 5) and early (0, time 10) and leaves late (0, time 30)
  // for the next claim.
  EXPECT_EQ(claim("a", 2), (std::vector<std::string>{parent.id, early.id}));
  ASSERT_TRUE(redis_complete_jobs(backend, {{parent.id, "task", std::nullopt, 1}}, std::string("a")).ok());
  EXPECT_EQ(claim("a", 10), (std::vector<std::string>{waiting.id, late.id})) << "released into its own set";
  EXPECT_EQ(claim(std::nullopt, 10), std::vector<std::string>{plain.id});
  EXPECT_TRUE(claim("a", 10).empty());

  redis_raw(backend, {"SET", redis::job_key(backend, unreadable), record});
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis::queue_pending_key(backend, "q", "b")}), 300);
  for (const Job& job : *stored) {
    const Job now = redis_stored(backend, job.id);
    EXPECT_EQ(now.status, JobStatus::Pending) << job.id;
    EXPECT_EQ(now.started_at, std::nullopt) << job.id;
  }
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  std::vector<std::string> in_order;
  for (const Job& job : *stored) in_order.push_back(job.id);
  EXPECT_EQ(claim("b", 1'000), in_order);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// A store written while every job of a queue waited in one pending set
// holds its namespaces' jobs there, and their wait hashes do not name the
// namespace. The split its opening runs moves them, so they are claimed by
// their namespace, in order, and a job waiting on a dependency is released
// where its namespace's claim finds it.
TEST(RedisJobsClaim, AStoreOfTheSharedPendingSetIsClaimedByNamespace) {
  DROVEK_OPEN_REDIS(backend);
  const auto in_a = [](std::int32_t priority, std::int64_t at) {
    NewJob request = redis_new_job("q", priority, at);
    request.namespace_ = "a";
    return request;
  };
  const Job late = redis_store(backend, in_a(0, 30));
  const Job early = redis_store(backend, in_a(0, 10));
  const Job parent = redis_store(backend, in_a(5, 50));
  NewJob dependent = in_a(5, 40);
  dependent.depends_on = {parent.id};
  const Job waiting = redis_store(backend, dependent);
  const Job plain = redis_store(backend, redis_new_job("q", 0, 20));
  const std::string shared = redis::queue_pending_key(backend, "q", std::nullopt);
  const std::string own = redis::queue_pending_key(backend, "q", "a");
  // Rebuilds the older layout by hand: each entry moves to the shared set with its score
  // unchanged, as the score sets the claim order. The waiting job isn't in the list because it has
  // no pending entry until its parent completes. The ASSERT makes sure there was a score to move.
  for (const Job& job : {late, early, parent}) {
    const std::string score = redis_raw(backend, {"ZSCORE", own, job.id}).text;
    ASSERT_FALSE(score.empty()) << job.id;
    redis_raw(backend, {"ZADD", shared, score, job.id});
    redis_raw(backend, {"ZREM", own, job.id});
  }
  redis_raw(backend, {"HDEL", redis::awaiting_key(backend, waiting.id), "namespace"});
  // A record that does not read is passed over: the store still opens.
  const Job unreadable = redis_store(backend, redis_new_job("r"));
  const std::string record = redis_raw(backend, {"GET", redis::job_key(backend, unreadable.id)}).text;
  redis_raw(backend, {"SET", redis::job_key(backend, unreadable.id), "not a record"});

  auto split = redis_split_pending_by_namespace(backend);
  ASSERT_TRUE(split.ok()) << split.error().to_string();
  redis_raw(backend, {"SET", redis::job_key(backend, unreadable.id), record});
  EXPECT_EQ(redis_count(backend, {"ZCARD", shared}), 1);
  EXPECT_EQ(redis_raw(backend, {"GET", redis::pending_split_key(backend)}).text, "1");
  const auto claim = [&](const std::optional<std::string>& ns) {
    std::vector<std::string> ids;
    auto batch = redis_claim_batch(backend, {"q"}, now_ms(), ns, 10, {}, std::nullopt);
    EXPECT_TRUE(batch.ok()) << batch.error().to_string();
    if (batch.ok()) {
      for (const Job& job : *batch) ids.push_back(job.id);
    }
    return ids;
  };
  // Priority 5 comes before the two at 0, which follow by time (10, then 30), so the order
  // survived the move to the shared set and back.
  EXPECT_EQ(claim("a"), (std::vector<std::string>{parent.id, early.id, late.id}));
  EXPECT_EQ(claim(std::nullopt), std::vector<std::string>{plain.id});
  ASSERT_TRUE(redis_complete_jobs(backend, {{parent.id, "task", std::nullopt, 1}}, std::string("a")).ok());
  // The namespace field was deleted from this job's wait hash, so finding the job under a shows
  // that its release didn't put it in the shared set.
  EXPECT_EQ(claim("a"), std::vector<std::string>{waiting.id});
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// The waiting jobs outnumber and outrank the one behind them: the parent at 500, 2000 jobs at 100,
// then one at 0. A claim has to reach that last job without being held up by them.
TEST(RedisJobsClaim, JobsWaitingOnADependencyStayOutOfTheDueIndex) {
  DROVEK_OPEN_REDIS(backend);
  const Job parent = redis_store(backend, redis_new_job("q", 500));
  std::vector<NewJob> waiting;
  for (int i = 0; i < 2000; ++i) {
    NewJob request = redis_new_job("q", 100);
    // The parent is named twice: duplicates must count as one dependency, or the parent's single
    // completion would leave these jobs waiting.
    request.depends_on = {parent.id, parent.id};
    waiting.push_back(std::move(request));
  }
  auto stored = redis_enqueue_batch(backend, waiting);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  const Job behind = redis_store(backend, redis_new_job("q", 0));
  // Only the parent and the job behind the waiting ones can be claimed,
  // and only they are where the claim looks.
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis::queue_pending_key(backend, "q", std::nullopt)}), 2);
  EXPECT_EQ(redis_claim(backend)->id, parent.id);
  EXPECT_EQ(redis_claim(backend)->id, behind.id);
  EXPECT_FALSE(redis_claim(backend).has_value());
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);

  // One completion moves the 2000 jobs into the pending set, and the limit of 5000 lets one batch
  // take them together.
  ASSERT_TRUE(redis_complete_jobs(backend, {{parent.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis::queue_pending_key(backend, "q", std::nullopt)}), 2000);
  auto released = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 5000, {}, std::nullopt);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->size(), 2000u);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// Tries five kinds of dependency. An unfinished job makes the child wait, a completed one lets it
// be stored without waiting, and a cancelled, unknown or other namespace's job gets the insert
// refused.
TEST(RedisJobsStore, DependenciesMustBeAbleToComplete) {
  DROVEK_OPEN_REDIS(backend);
  const Job pending = redis_store(backend, redis_new_job());
  // Sits in a queue of its own, so the claim on it can't pick up the pending job, which must stay
  // unfinished for the first case.
  const Job done = redis_store(backend, redis_new_job("done"));
  ASSERT_EQ(redis_claim(backend, {"done"})->id, done.id);
  ASSERT_TRUE(redis_complete_jobs(backend, {{done.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  const Job cancelled = redis_store(backend, redis_new_job("gone"));
  ASSERT_TRUE(redis_yes(redis_cancel_job(backend, cancelled.id, std::nullopt)));
  NewJob in_namespace = redis_new_job("ns");
  in_namespace.namespace_ = "tenant";
  const Job tenant_job = redis_store(backend, in_namespace);

  struct Case {
    std::string dependency;
    bool stored;
    bool waits;
  };
  const Case cases[] = {
      {pending.id, true, true},     {done.id, true, false},    {cancelled.id, false, false},
      {"no-such-job", false, false}, {tenant_job.id, false, false},
  };
  for (const Case& c : cases) {
    const std::int64_t before = redis_count(backend, {"ZCARD", redis_key(backend, {"jobs", "all"})});
    NewJob request = redis_new_job("child");
    request.depends_on = {c.dependency};
    auto job = redis_insert_job(backend, request);
    ASSERT_EQ(job.ok(), c.stored) << c.dependency;
    if (!c.stored) {
      EXPECT_EQ(job.error().kind(), ErrorKind::DependencyNotFound);
      EXPECT_EQ(redis_count(backend, {"ZCARD", redis_key(backend, {"jobs", "all"})}), before) << "nothing stored";
      continue;
    }
    EXPECT_EQ(redis_count(backend, {"EXISTS", redis::awaiting_key(backend, job->id)}), c.waits ? 1 : 0);
    EXPECT_EQ(redis_get_dependencies(backend, job->id, std::nullopt).value(), std::vector<std::string>{c.dependency});
  }
  // A batch with one bad dependency stores none of its jobs.
  NewJob good = redis_new_job("batch");
  // The bad job comes last, so a batch that stored its jobs one by one would already have written
  // the good one.
  NewJob bad = redis_new_job("batch");
  bad.depends_on = {"no-such-job"};
  auto batch = redis_enqueue_batch(backend, {good, bad});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(redis_count(backend, {"SCARD", redis::by_queue_key(backend, "batch")}), 0);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

TEST(RedisJobsStore, UniqueKeysAndDebouncing) {
  DROVEK_OPEN_REDIS(backend);
  NewJob keyed = redis_new_job();
  keyed.unique_key = "k";
  keyed.debounce_key = "d";
  const Job holder = redis_store(backend, keyed);

  // A batch naming a held key stores nothing, nor does one naming a key twice.
  NewJob fresh = redis_new_job();
  fresh.unique_key = "other";
  // In both batches the first item would be accepted on its own, so the count of 1 (the holder)
  // shows that it isn't kept when a later one clashes.
  for (const std::vector<NewJob>& batch : {std::vector<NewJob>{fresh, keyed}, std::vector<NewJob>{fresh, fresh}}) {
    auto stored = redis_enqueue_batch(backend, batch);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(redis_count(backend, {"SCARD", redis::by_queue_key(backend, "q")}), 1);
  }
  auto held = redis_enqueue_batch(backend, {fresh, keyed});
  EXPECT_EQ(held.error().to_string(),
            "unique key 'k' is held by job " + holder.id + "; nothing of the batch was stored");

  // The unique enqueue answers the holder, and a later item an earlier one.
  auto unique = redis_enqueue_unique_batch(backend, {keyed, fresh, fresh});
  ASSERT_TRUE(unique.ok()) << unique.error().to_string();
  // The keyed item gets the holder back, the first fresh one creates a job and the second gets
  // that same job, so three requests add one job.
  EXPECT_EQ((*unique)[0].id, holder.id);
  EXPECT_EQ((*unique)[2].id, (*unique)[1].id);
  EXPECT_NE((*unique)[1].id, holder.id);

  // Debounce entries sit under the namespace's own key and leave with the job.
  const std::string debounce = redis::debounce_key(backend, std::nullopt, "d");
  EXPECT_EQ(redis_count(backend, {"ZCARD", debounce}), 1);
  ASSERT_TRUE(redis_yes(redis_cancel_job(backend, holder.id, std::nullopt)));
  EXPECT_EQ(redis_count(backend, {"ZCARD", debounce}), 0);

  // A cancelled holder's key is taken again; a completed one's is released.
  keyed.queue = "keyed";
  auto again = redis_enqueue_unique(backend, keyed);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->id, holder.id);
  // The job has a queue of its own, since the one with key other is still pending in q and a claim
  // there could return it instead.
  ASSERT_EQ(redis_claim(backend, {"keyed"})->id, again->id);
  ASSERT_TRUE(redis_complete_jobs(backend, {{again->id, "task", std::nullopt, 1}}, std::nullopt).ok());
  EXPECT_EQ(redis_count(backend, {"EXISTS", redis::unique_key(backend, "k")}), 0);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// One claim does three things here: it cancels the expired job it meets first, cancels the job
// that depended on it, and goes on to return the next one that can run.
TEST(RedisJobsClaim, AnExpiredJobEndsWhereTheClaimMeetsIt) {
  DROVEK_OPEN_REDIS(backend);
  NewJob expiring = redis_new_job("q", 10);
  // A time of 5 has long passed when the claim runs. Priority 10 puts the job ahead of the one at
  // 0, so the claim has to deal with it before it can return anything.
  expiring.expires_at = 5;
  const Job expired = redis_store(backend, expiring);
  NewJob dependent = redis_new_job("q", 10);
  dependent.depends_on = {expired.id};
  const Job waiting = redis_store(backend, dependent);
  const Job next = redis_store(backend, redis_new_job("q", 0));

  const auto claimed = redis_claim(backend);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->id, next.id);
  const Job gone = redis_stored(backend, expired.id);
  EXPECT_EQ(gone.status, JobStatus::Cancelled);
  EXPECT_EQ(gone.error, "expired before execution");
  const Job cascaded = redis_stored(backend, waiting.id);
  EXPECT_EQ(cascaded.status, JobStatus::Cancelled);
  EXPECT_EQ(cascaded.error, "dependency cancelled: " + expired.id);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

}  // namespace
}  // namespace drovek
