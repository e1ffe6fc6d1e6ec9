// The end of a run on Redis, and what a user does to one job: each move
// checks the job where it stands, takes its execution claim along, and a
// job that ends for good takes its Pending dependents with it.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/time.hpp"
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

// Looks for the key of the job's execution claim itself, so the tests can tell whether a move took
// the claim along and not just the status.
bool has_claim(const RedisBackend& backend, const std::string& id) {
  return redis_count(backend, {"EXISTS", redis_key(backend, {"exec_claim", id})}) == 1;
}

// A Running job of queue "q" with a waiting dependent and a grandchild.
struct Family {
  // Copies as redis_store returned them, the parent's from before its claim. They serve for their
  // ids; a test reads the present state with redis_stored.
  Job parent, child, grandchild;
};

// Stores a chain of three and claims its head. The store should hold no other job due in "q" for
// this namespace, or the claim could take that one instead of the parent.
Family running_family(const RedisBackend& backend, const std::optional<std::string>& namespace_ = std::nullopt) {
  NewJob request = redis_new_job();
  request.namespace_ = namespace_;
  Family family;
  family.parent = redis_store(backend, request);
  // The dependents go to a queue of their own, so claims on "q" never compete with them and a test
  // can ask separately whether a dependent may run.
  request.queue = "children";
  request.depends_on = {family.parent.id};
  family.child = redis_store(backend, request);
  // Replaces the dependency rather than adding to it: the grandchild waits on the child alone, so
  // a cascade from the parent has to travel two levels to reach it.
  request.depends_on = {family.child.id};
  family.grandchild = redis_store(backend, request);
  EXPECT_EQ(redis_claim(backend, {"q"}, namespace_)->id, family.parent.id);
  return family;
}

// Refused batches come first, while the parent is Running, and then one that succeeds, so the same
// jobs show both that a refusal changes nothing and what a completion does.
TEST(RedisJobsOutcomes, CompletionArchivesReleasesAndFreesDependents) {
  DROVEK_OPEN_REDIS(backend);
  const Family family = running_family(backend);
  // Stored only after running_family has made its claim, which leaves this job as the one the next
  // claim on "q" finds.
  const Job other = redis_store(backend, redis_new_job());
  ASSERT_EQ(redis_claim(backend)->id, other.id);

  // One job that is not Running fails the batch, and nothing moves.
  for (const std::vector<JobSuccess>& bad : {
           // The good entry comes first in both batches, so a completion that moved jobs one at a
           // time would have archived the parent before it met the bad entry. In this batch the
           // bad entry is a Pending child; in the next it is the parent a second time.
           std::vector<JobSuccess>{{family.parent.id, "task", Bytes{1}, 1}, {family.child.id, "task", std::nullopt, 1}},
           std::vector<JobSuccess>{{family.parent.id, "task", Bytes{1}, 1},
                                   {family.parent.id, "task", std::nullopt, 1}},
       }) {
    const Status failed = redis_complete_jobs(backend, bad, std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::JobNotFound);
    EXPECT_EQ(redis_stored(backend, family.parent.id).status, JobStatus::Running);
  }
  const Status elsewhere =
      redis_complete_jobs(backend, {{family.parent.id, "task", std::nullopt, 1}}, std::string("tenant"));
  // The parent has no namespace, so a caller bound to "tenant" must not complete it.
  EXPECT_FALSE(elsewhere.ok()) << "outside the namespace";

  ASSERT_TRUE(redis_complete_jobs(backend,
                                  {{family.parent.id, "task", Bytes{7, 8}, 1}, {other.id, "task", std::nullopt, 1}},
                                  std::nullopt)
                  .ok());
  const Job done = redis_stored(backend, family.parent.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, (Bytes{7, 8}));
  EXPECT_TRUE(done.completed_at.has_value());
  EXPECT_FALSE(has_claim(backend, family.parent.id));
  // The archive index is scored by completion time, and the score must match the record's
  // completed_at to the millisecond.
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", redis_key(backend, {"archived", "all"}), done.id}).text,
            std::to_string(*done.completed_at));
  // The child may run now; the grandchild still waits on it.
  EXPECT_EQ(redis_claim(backend, {"children"})->id, family.child.id);
  // The claim just above made the child Running, which is not yet Complete, so its own dependent
  // stays out of reach.
  EXPECT_FALSE(redis_claim(backend, {"children"}).has_value());
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// Ends the parent of a fresh family in three ways and then makes the same checks, so a new way to
// end a job for good can be added as a row.
TEST(RedisJobsOutcomes, EveryEndForGoodCascadesToPendingDependents) {
  struct Case {
    const char* name;
    JobStatus end;
    // The first part of the error text that the dependents receive; the id of the job that ended
    // follows it.
    const char* reason;
    // Ends the given job, which is Running in the store when this is called.
    std::function<void(const RedisBackend&, const Job&)> finish;
  };
  const Case cases[] = {
      {"dead letter", JobStatus::Dead, "dependency failed",
       [](const RedisBackend& backend, const Job& job) {
         // The attempt consists of id, task, error, attempt number and wall time. The text in
         // DeadLetterMove becomes the metadata of the dead-letter entry checked below.
         auto stored = redis_fail_attempt(backend, {job.id, "task", "boom", 0, 1}, DeadLetterMove{"{\"shed\":1}"},
                                          std::nullopt);
         ASSERT_TRUE(stored.ok()) << stored.error().to_string();
         EXPECT_EQ(stored->job->status, JobStatus::Running) << "the job as the failure found it";
       }},
      {"shed", JobStatus::Dead, "dependency failed",
       [](const RedisBackend& backend, const Job& job) {
         // Takes the whole job and not an attempt. The copy passed in dates from before the claim,
         // yet the move has to end the job that is now Running and drop its claim.
         ASSERT_TRUE(redis_fail_job(backend, job, "boom", std::string("{\"shed\":1}")).ok());
       }},
      {"cancelled run", JobStatus::Cancelled, "dependency cancelled",
       [](const RedisBackend& backend, const Job& job) {
         auto now = redis_cancel_run(backend, {job.id, "task", 1}, std::nullopt);
         ASSERT_TRUE(now.ok() && now->has_value());
         EXPECT_EQ((*now)->error, "cancelled by request");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened inside the loop, as each dead-letter case below expects exactly one entry in the
    // index.
    DROVEK_OPEN_REDIS(backend);
    const Family family = running_family(backend);
    c.finish(backend, family.parent);
    const Job parent = redis_stored(backend, family.parent.id);
    EXPECT_EQ(parent.status, c.end);
    EXPECT_FALSE(has_claim(backend, parent.id));
    for (const Job& dependent : {family.child, family.grandchild}) {
      const Job now = redis_stored(backend, dependent.id);
      EXPECT_EQ(now.status, JobStatus::Cancelled);
      // Both dependents name the job that started the cascade: the grandchild's error holds the
      // parent's id, not that of the child it was waiting on.
      EXPECT_EQ(now.error, std::string(c.reason) + ": " + parent.id);
    }
    // Only a Dead end writes a dead-letter entry. A cancelled run archives the job and leaves that
    // index empty.
    if (c.end == JobStatus::Dead) {
      EXPECT_EQ(parent.error, "boom");
      const auto entries = redis_raw(backend, {"ZRANGE", redis_key(backend, {"dlq", "all"}), "0", "-1"});
      ASSERT_EQ(entries.elements.size(), 1u);
      const std::string entry = redis_raw(backend, {"GET", redis_key(backend, {"dlq", entries.elements[0].text})}).text;
      EXPECT_NE(entry.find("\"original_job_id\":\"" + parent.id + "\""), std::string::npos);
      // The metadata is itself JSON text stored as a string inside the entry, so its quotes appear
      // there with a backslash.
      EXPECT_NE(entry.find("\"metadata\":\"{\\\"shed\\\":1}\""), std::string::npos) << entry;
    }
    // A second end of the same job finds it gone and writes nothing more.
    ASSERT_TRUE(redis_fail_job(backend, family.parent, "late", std::nullopt).ok());
    EXPECT_EQ(redis_stored(backend, family.parent.id).status, c.end);
    // One entry for the two Dead cases and none for the cancelled run; the late failure must not
    // add another.
    EXPECT_LE(redis_count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 1);
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
}

// Follows one job through two failures and a late report, then tries a failure from the wrong
// namespace and one for a job that does not exist.
TEST(RedisJobsOutcomes, ARetryWaitsForItsTimeWithItsAttemptError) {
  DROVEK_OPEN_REDIS(backend);
  const Job job = redis_store(backend, redis_new_job());
  ASSERT_TRUE(redis_claim(backend).has_value());
  // Ten minutes ahead, far enough that the job cannot fall due while the test runs.
  const std::int64_t at = now_ms() + 600'000;
  auto stored = redis_fail_attempt(backend, {job.id, "task", "try again", 0, 1}, RetryAt{at}, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_TRUE(stored->retried);
  const Job waiting = redis_stored(backend, job.id);
  EXPECT_EQ(waiting.status, JobStatus::Pending);
  // The retry raises the count and takes over the given time exactly. The start time is cleared
  // with the claim, since the next run will set its own.
  EXPECT_EQ(waiting.retry_count, 1);
  EXPECT_EQ(waiting.scheduled_at, at);
  EXPECT_FALSE(waiting.started_at.has_value());
  EXPECT_FALSE(has_claim(backend, job.id));
  EXPECT_FALSE(redis_claim(backend).has_value()) << "not due before its time";
  // A second failure of the retried run (attempt 1), then a late report of
  // the first (attempt 0): read back by attempt, ties in the order stored.
  ASSERT_TRUE(redis_unclaim_job(backend, job.id, 0).ok());
  // The unclaim above set the schedule to 0, so the job is due at once and need not wait out the
  // ten minutes.
  ASSERT_TRUE(redis_claim(backend).has_value());
  ASSERT_TRUE(redis_fail_attempt(backend, {job.id, "task", "again", 1, 1}, RetryAt{at}, std::nullopt).ok());
  // By now the job is Pending again and no longer running, yet the report's error is still kept
  // beside the others.
  ASSERT_TRUE(redis_fail_attempt(backend, {job.id, "task", "late", 0, 1}, RetryAt{at}, std::nullopt).ok());
  auto errors = redis_get_job_errors(backend, job.id, std::nullopt);
  ASSERT_TRUE(errors.ok()) << errors.error().to_string();
  std::vector<std::string> texts;
  for (const JobError& error : *errors) texts.push_back(error.error);
  // They were stored as "try again", "again", "late". Sorting by attempt puts both of attempt 0
  // first, and these two keep the order in which they were stored.
  EXPECT_EQ(texts, (std::vector<std::string>{"try again", "late", "again"}));
  // A caller in another namespace gets an empty list, not an error.
  EXPECT_TRUE(redis_get_job_errors(backend, job.id, std::string("tenant"))->empty());

  // Outside the namespace nothing is written; a job gone is no retry.
  auto foreign = redis_fail_attempt(backend, {job.id, "task", "x", 1, 1}, RetryAt{0}, std::string("tenant"));
  ASSERT_TRUE(foreign.ok());
  // A job in another namespace looks the same as a missing one: the call succeeds, but reports no
  // retry and returns no job.
  EXPECT_FALSE(foreign->retried);
  EXPECT_FALSE(foreign->job.has_value());
  auto gone = redis_fail_attempt(backend, {"no-such-job", "task", "x", 0, 1}, RetryAt{0}, std::nullopt);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->retried);
  // Three reports from within reach of the job were stored; the one made under "tenant" added
  // nothing.
  EXPECT_EQ(redis_count(backend, {"LLEN", redis::job_errors_key(backend, job.id)}), 3);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// The metric of each run, recorded in the same step as its outcome: a
// success under the job's own namespace, a failure or a cancel under the
// caller's.
TEST(RedisJobsOutcomes, EveryRunLeavesItsMetric) {
  DROVEK_OPEN_REDIS(backend);
  NewJob request = redis_new_job();
  // The quotes in the name check that it is escaped when it is written into the metric's JSON.
  request.namespace_ = "tenant \"a\"";
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(redis_store(backend, request));
  // All three jobs are claimed before any of them ends, so it does not matter which claim took
  // which job.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(redis_claim(backend, {"q"}, request.namespace_).has_value());
  // The wall time is the largest unsigned 64-bit value, 2^64 - 1, which does not fit a signed
  // field; the metric is expected to hold the signed maximum, 9223372036854775807, instead.
  ASSERT_TRUE(redis_complete_jobs(backend, {{jobs[0].id, "done", std::nullopt, ~std::uint64_t{0}}}, std::nullopt).ok());
  ASSERT_TRUE(redis_fail_attempt(backend, {jobs[1].id, "failed", "boom", 0, 7}, RetryAt{0}, request.namespace_).ok());
  // Called without a namespace although the job has one, so its metric is expected to say null,
  // unlike that of the completed job.
  ASSERT_TRUE(redis_cancel_run(backend, {jobs[2].id, "cancelled", 9}, std::nullopt).ok());
  ASSERT_TRUE(redis_fail_job(backend, jobs[1], "shed", std::nullopt).ok());  // records no run

  const auto ids = redis_raw(backend, {"ZRANGE", redis_key(backend, {"metrics", "all"}), "0", "-1"});
  // Four calls but three metrics, as the shed job had no run to measure.
  ASSERT_EQ(ids.elements.size(), 3u);
  std::map<std::string, std::string> by_task;
  for (const auto& id : ids.elements) {
    const std::string entry = redis_raw(backend, {"GET", redis_key(backend, {"metric", id.text})}).text;
    for (const char* task : {"done", "failed", "cancelled"}) {
      // Each report gave a task name of its own, so the entries can be told apart by it, whatever
      // order the index returns them in.
      if (entry.find(std::string("\"task_name\":\"") + task + "\"") != std::string::npos) by_task[task] = entry;
    }
    // A position of 0 means the entry begins with its own id, the same one the index holds.
    EXPECT_EQ(entry.find("{\"id\":\"" + id.text + "\""), 0u) << entry;
  }
  ASSERT_EQ(by_task.size(), 3u);
  EXPECT_NE(by_task["done"].find("\"job_id\":\"" + jobs[0].id + "\",\"wall_time_ns\":9223372036854775807,"
                                 "\"memory_bytes\":0,\"succeeded\":true,"),
            std::string::npos)
      << by_task["done"];
  EXPECT_NE(by_task["done"].find("\"namespace\":\"tenant \\\"a\\\"\"}"), std::string::npos) << by_task["done"];
  EXPECT_NE(by_task["failed"].find("\"wall_time_ns\":7,\"memory_bytes\":0,\"succeeded\":false,"), std::string::npos);
  EXPECT_NE(by_task["failed"].find("\"namespace\":\"tenant"), std::string::npos);
  EXPECT_NE(by_task["cancelled"].find("\"succeeded\":false,"), std::string::npos);
  EXPECT_NE(by_task["cancelled"].find("\"namespace\":null}"), std::string::npos) << by_task["cancelled"];
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis_key(backend, {"metrics", "by_task", "done"})}), 1);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// A fan-out delivery's backlog indexes follow its status in each move.
TEST(RedisJobsOutcomes, ADeliveryJobsBacklogFollowsItsStatus) {
  DROVEK_OPEN_REDIS(backend);
  // One index per state for the pair of topic "orders" and subscription "mail". Pending is a
  // sorted set, running and dead are plain sets, hence the different commands in where.
  const auto index = [&](const char* kind) { return redis_key(backend, {"sub", kind, "orders", "mail"}); };
  // Joins the names of the indexes that hold the job. A move that added it to one without removing
  // it from another would give, say, "pending running " and fail the comparison.
  const auto where = [&](const std::string& id) {
    std::string at;
    if (!redis_raw(backend, {"ZSCORE", index("pending"), id}).text.empty()) at += "pending ";
    if (redis_count(backend, {"SISMEMBER", index("running"), id}) == 1) at += "running ";
    if (redis_count(backend, {"SISMEMBER", index("dead"), id}) == 1) at += "dead ";
    return at;
  };
  NewJob request = redis_new_job();
  // A job counts as a delivery because of these two members in its notes; nothing else in the
  // request marks it.
  request.notes = R"({"topic":"orders","subscription":"mail"})";
  request.max_retries = 1;
  const Job delivery = redis_store(backend, request);
  // Here the subscription is a number and not a string, so the job is an ordinary one and must
  // stay out of the backlog indexes.
  request.notes = R"({"topic":"orders","subscription":7})";
  const Job plain = redis_store(backend, request);
  EXPECT_EQ(where(delivery.id), "pending ");
  // The pending index is scored by creation time, not by the time the job is due.
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", index("pending"), delivery.id}).text, std::to_string(delivery.created_at));

  ASSERT_EQ(redis_claim(backend)->id, delivery.id);
  EXPECT_EQ(where(delivery.id), "running ");
  // A retry at time 0 is due at once and sorts before the plain job, so the next claim on the
  // queue takes the delivery again.
  ASSERT_TRUE(redis_fail_attempt(backend, {delivery.id, "task", "boom", 0, 1}, RetryAt{0}, std::nullopt).ok());
  EXPECT_EQ(where(delivery.id), "pending ");
  // The retry changed scheduled_at but not this score, so the entry still shows how long the
  // delivery has been waiting since it was made.
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", index("pending"), delivery.id}).text, std::to_string(delivery.created_at));
  ASSERT_EQ(redis_claim(backend)->id, delivery.id);
  ASSERT_TRUE(redis_fail_attempt(backend, {delivery.id, "task", "boom", 1, 1}, DeadLetterMove{}, std::nullopt).ok());
  EXPECT_EQ(where(delivery.id), "dead ");

  ASSERT_EQ(redis_claim(backend)->id, plain.id);
  ASSERT_TRUE(redis_complete_jobs(backend, {{plain.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  EXPECT_EQ(where(plain.id), "");
  // Redis removes a set or sorted set when its last member leaves, so a missing key proves that
  // neither job left an entry behind.
  for (const char* kind : {"pending", "running"}) {
    EXPECT_EQ(redis_count(backend, {"EXISTS", index(kind)}), 0) << kind;
  }
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// A cancel request outlives a run that did not heed it, in the live record
// and the archived one alike; the cancellation the request asked for, or a
// requeue, settles it.
TEST(RedisJobsControl, ACancelRequestStaysAskedUntilTheCancelOrARequeueSettlesIt) {
  struct Case {
    const char* name;
    // What happens to the running job after the cancel was requested and before the request is
    // read back.
    std::function<void(const RedisBackend&, const Job&)> then;
    // Whether the request should still be reported afterwards to a caller without a namespace or
    // in the job's own.
    bool asked;
  };
  const Case cases[] = {
      {"still running", [](const RedisBackend&, const Job&) {}, true},
      {"completed",
       [](const RedisBackend& backend, const Job& job) {
         ASSERT_TRUE(redis_complete_jobs(backend, {{job.id, "task", std::nullopt, 1}}, std::nullopt).ok());
       },
       true},
      {"dead",
       [](const RedisBackend& backend, const Job& job) {
         // The job ends Dead on its own failure, so the request was never carried out and the
         // archived record keeps it.
         ASSERT_TRUE(redis_fail_attempt(backend, {job.id, "task", "boom", 0, 1}, DeadLetterMove{"{}"}, std::nullopt)
                         .ok());
       },
       true},
      {"cancelled",
       [](const RedisBackend& backend, const Job& job) {
         // This is the move the request asked for, so afterwards there is nothing left to ask.
         auto cancelled = redis_cancel_run(backend, {job.id, "task", 1}, std::nullopt);
         ASSERT_TRUE(cancelled.ok() && cancelled->has_value());
       },
       false},
      {"requeued",
       [](const RedisBackend& backend, const Job& job) { ASSERT_TRUE(redis_yes(redis_requeue_job(backend, job.id, 0))); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DROVEK_OPEN_REDIS(backend);
    NewJob request = redis_new_job();
    request.namespace_ = "ns";
    const Job job = redis_store(backend, request);
    ASSERT_EQ(redis_claim(backend, {"q"}, std::string("ns"))->id, job.id);
    // The job has to be claimed first, as a request is accepted only for a Running job.
    ASSERT_TRUE(redis_yes(redis_request_cancel(backend, job.id, std::string("ns"))));
    c.then(backend, job);
    const struct {
      std::optional<std::string> namespace_;
      bool asked;
    } reads[] = {{std::nullopt, c.asked}, {"ns", c.asked}, {"other", false}};
    // The namespace "other" reads false in each case, even while the request stands, so a caller
    // there learns nothing about the job.
    for (const auto& read : reads) {
      auto asked = redis_is_cancel_requested(backend, job.id, read.namespace_);
      ASSERT_TRUE(asked.ok()) << asked.error().to_string();
      EXPECT_EQ(*asked, read.asked) << read.namespace_.value_or("no namespace");
    }
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
}

TEST(RedisJobsControl, MovesCheckTheStatusTheyRequire) {
  DROVEK_OPEN_REDIS(backend);
  // Kept apart under "waiting" so that the claim below takes the other job, although this one was
  // stored first.
  const Job pending = redis_store(backend, redis_new_job("waiting"));
  const Job running = redis_store(backend, redis_new_job());
  ASSERT_EQ(redis_claim(backend)->id, running.id);

  struct Case {
    const char* name;
    std::function<Result<bool>()> move;
    bool done;
  };
  // The order of the rows matters. The cancel request on the running job has to come before its
  // requeue, which makes the job Pending; and the requeue must clear that request, which is
  // checked after the loop.
  const Case cases[] = {
      {"cancel a running job", [&] { return redis_cancel_job(backend, running.id, std::nullopt); }, false},
      {"cancel outside the namespace", [&] { return redis_cancel_job(backend, pending.id, std::string("t")); }, false},
      {"cancel a missing job", [&] { return redis_cancel_job(backend, "no-such-job", std::nullopt); }, false},
      {"request cancel of a pending job", [&] { return redis_request_cancel(backend, pending.id, std::nullopt); },
       false},
      {"requeue a pending job", [&] { return redis_requeue_job(backend, pending.id, 0); }, false},
      {"request cancel of a running job", [&] { return redis_request_cancel(backend, running.id, std::nullopt); },
       true},
      {"requeue a running job", [&] { return redis_requeue_job(backend, running.id, 0); }, true},
  };
  // A move that does not apply answers false and is not an error. The indexes are checked after
  // each row, so a refusal that left a partial change behind shows up at once.
  for (const Case& c : cases) {
    auto answer = c.move();
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().to_string();
    EXPECT_EQ(*answer, c.done) << c.name;
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
  // The requeue dropped the claim and the cancel request; the job runs again.
  const Job requeued = redis_stored(backend, running.id);
  EXPECT_EQ(requeued.status, JobStatus::Pending);
  EXPECT_FALSE(requeued.cancel_requested);
  EXPECT_FALSE(has_claim(backend, running.id));
  EXPECT_EQ(redis_claim(backend)->id, running.id);

  // Progress is accepted here because the job was claimed again just above; 101 lies outside the
  // range, and a missing job is an error of its own kind.
  ASSERT_TRUE(redis_update_progress(backend, running.id, 40, std::nullopt).ok());
  EXPECT_EQ(redis_stored(backend, running.id).progress, 40);
  EXPECT_EQ(redis_update_progress(backend, running.id, 101, std::nullopt).error().to_string(),
            "progress must be between 0 and 100");
  EXPECT_EQ(redis_update_progress(backend, "no-such-job", 1, std::nullopt).error().kind(), ErrorKind::JobNotFound);

  const std::int64_t due = now_ms() + 600'000;
  // Gives the job back with a new due time, so it is Pending again but cannot be claimed for ten
  // minutes.
  ASSERT_TRUE(redis_unclaim_job(backend, running.id, due).ok());
  EXPECT_EQ(redis_stored(backend, running.id).scheduled_at, due);
  EXPECT_FALSE(redis_claim(backend).has_value());
  EXPECT_EQ(redis_unclaim_job(backend, "no-such-job", 0).error().kind(), ErrorKind::JobNotFound);
  // The moves refused earlier left this job Pending, so a cancel from within its reach now
  // succeeds.
  EXPECT_TRUE(redis_yes(redis_cancel_job(backend, pending.id, std::nullopt)));
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

}  // namespace
}  // namespace drovek
