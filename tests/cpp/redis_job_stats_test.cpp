// Job counts by status on Redis against the real server: over the store,
// per queue, for every queue, pending per queue and running per task, with
// and without a namespace.
#include <gtest/gtest.h>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_stats.hpp"
#include "core/time.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::finished_job;
using testing::put_active;
using testing::put_archived;
using testing::redis_raw;
using ByQueue = std::unordered_map<std::string, QueueStats>;

// A queue name that holds the key separator and glob characters.
const std::string kOddQueue = "reports:[eu]*";

// Builds a job for put_active. finished_job is given no completion time, and completed_at is
// cleared again afterwards, so the record has none whatever the helper fills in.
Job active(std::string id, JobStatus status, std::string queue, std::optional<std::string> namespace_) {
  Job job = finished_job(std::move(id), status, std::nullopt, std::move(namespace_));
  job.queue = std::move(queue);
  job.completed_at.reset();
  return job;
}

// The counterpart of active for put_archived. The completion time is a fixed 5'000, as the counts
// asserted here do not depend on when a job ended.
Job archived(std::string id, JobStatus status, std::string queue, std::optional<std::string> namespace_) {
  Job job = finished_job(std::move(id), status, 5'000, std::move(namespace_));
  job.queue = std::move(queue);
  return job;
}

// Eight jobs, four active and four archived, spread so that a count taken from the wrong queue,
// namespace or status shows up as a different number. The expected rows in the tests below are
// sums over this list, so a job added here changes them.
void fill_store(const RedisBackend& backend) {
  Job later = active("p2", JobStatus::Pending, "q1", "x");
  // One hour ahead in milliseconds. The job is not due yet but still has the status Pending, so q1
  // counts two pending jobs and not one.
  later.scheduled_at = now_ms() + 3'600'000;
  for (const Job& job : {active("p1", JobStatus::Pending, "q1", std::nullopt), later,
                         active("r1", JobStatus::Running, "q1", "x"), active("r2", JobStatus::Running, "q2", {})}) {
    put_active(backend, job);
  }
  for (const Job& job : {archived("c1", JobStatus::Complete, "q1", "x"), archived("d1", JobStatus::Dead, "q1", {}),
                         archived("k1", JobStatus::Cancelled, "q2", "y"),
                         archived("f1", JobStatus::Failed, kOddQueue, {})}) {
    put_archived(backend, job);
  }
}

// Runs the three counting calls against the same store for each namespace. The numbers in a
// QueueStats stand in the order pending, running, complete, failed, dead, cancelled. For q1
// without a namespace, {2, 1, 1, 0, 1, 0} is p1 and p2, r1, c1 and d1.
TEST(RedisJobStats, CountsByStatusStoreWideAndPerQueue) {
  DROVEK_OPEN_REDIS(backend);
  fill_store(backend);
  const struct {
    std::optional<std::string> namespace_;
    QueueStats store, q1;
    // A queue in which the namespace has no job is absent from the map, not present with zeros:
    // "x" has p2, r1 and c1, all in q1, so q2 does not appear.
    ByQueue all;
  } cases[] = {
      {std::nullopt,
       {2, 2, 1, 1, 1, 1},
       {2, 1, 1, 0, 1, 0},
       {{"q1", {2, 1, 1, 0, 1, 0}}, {"q2", {0, 1, 0, 0, 0, 1}}, {kOddQueue, {0, 0, 0, 1, 0, 0}}}},
      {"x", {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {{"q1", {1, 1, 1, 0, 0, 0}}}},
      {"y", {0, 0, 0, 0, 0, 1}, {}, {{"q2", {0, 0, 0, 0, 0, 1}}}},
      {"nobody", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.namespace_.value_or("no namespace"));
    auto store = redis_stats(backend, c.namespace_);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(*store, c.store);
    // For "y" this must be all zeros although the store-wide count is not: its one job, k1, lies
    // in q2.
    auto q1 = redis_stats_by_queue(backend, "q1", c.namespace_);
    ASSERT_TRUE(q1.ok()) << q1.error().to_string();
    EXPECT_EQ(*q1, c.q1);
    auto all = redis_stats_all_queues(backend, c.namespace_);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    EXPECT_EQ(*all, c.all);
  }
}

// Pending is counted by queue alone, running by task with an optional namespace. A queue that
// holds no job answers 0 and not an error.
TEST(RedisJobStats, PendingPerQueueAndRunningPerTask) {
  DROVEK_OPEN_REDIS(backend);
  fill_store(backend);
  const struct {
    const char* queue;
    std::int64_t pending;
  } queues[] = {{"q1", 2}, {"q2", 0}, {"missing", 0}};  // p2, scheduled an hour ahead, counts
  for (const auto& c : queues) {
    auto pending = redis_count_pending_by_queue(backend, c.queue);
    ASSERT_TRUE(pending.ok()) << pending.error().to_string();
    EXPECT_EQ(*pending, c.pending) << c.queue;
  }
  const struct {
    std::optional<std::string> namespace_;
    std::int64_t running;
  } tasks[] = {{std::nullopt, 2}, {"x", 1}, {"y", 0}};
  for (const auto& c : tasks) {
    // Without a namespace both r1 and r2 count, from two different queues. Under "x" only r1 does,
    // and "y" has no running job, just the archived k1.
    auto running = redis_count_running_by_task(backend, "task", c.namespace_);
    ASSERT_TRUE(running.ok()) << running.error().to_string();
    EXPECT_EQ(*running, c.running) << c.namespace_.value_or("no namespace");
  }
}

// A namespace's counts find its jobs by the namespace their records hold,
// whatever bytes it takes, and a record written before jobs had
// namespaces, which names none, in no namespace.
TEST(RedisJobStats, ANamespaceCountsItsOwnJobsWhateverItsName) {
  DROVEK_OPEN_REDIS(backend);
  // Names with a slash, bytes outside ASCII, and characters that JSON has to escape (quotes, a
  // backslash, a tab). A lookup that compared raw and escaped forms would miss those jobs.
  const std::vector<std::string> names = {"plain", "a/b", "caf\xc3\xa9", "say \"hi\" \\", "tab\there", ""};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each namespace gets one pending and one complete job in a queue of its own, so a job counted
    // under the wrong name changes both the totals and the set of queues.
    put_active(backend, active("p" + std::to_string(i), JobStatus::Pending, "q" + std::to_string(i), names[i]));
    put_archived(backend, archived("c" + std::to_string(i), JobStatus::Complete, "q" + std::to_string(i), names[i]));
  }
  // Shares q0 with the jobs of names[0], so if it were taken for one of that namespace, the
  // running count there would be 1 instead of 0.
  Job earlier = active("earlier", JobStatus::Running, "q0", std::nullopt);
  put_active(backend, earlier);
  std::string record = job_to_json(earlier);
  const std::string member = ",\"namespace\":null";
  // Guards the erase below: with the member not found, the position would be npos and erase would
  // throw std::out_of_range.
  ASSERT_NE(record.find(member), std::string::npos);
  record.erase(record.find(member), member.size());
  // Replaces only the record. The index entries made by put_active stay, so the job is still found
  // through them and its namespace has to be settled from a record that has no such member.
  redis_raw(backend, {"SET", redis::job_key(backend, earlier.id), record});

  const QueueStats own{1, 0, 1, 0, 0, 0};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string queue = "q" + std::to_string(i);
    auto store = redis_stats(backend, names[i]);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(*store, own);
    auto by_queue = redis_stats_by_queue(backend, queue, names[i]);
    ASSERT_TRUE(by_queue.ok()) << by_queue.error().to_string();
    EXPECT_EQ(*by_queue, own);
    auto all = redis_stats_all_queues(backend, names[i]);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    EXPECT_EQ(*all, (ByQueue{{queue, own}}));
  }
  auto whole = redis_stats(backend, std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  // Six names with one pending and one complete job each, plus the one running job whose record
  // names no namespace.
  EXPECT_EQ(*whole, (QueueStats{6, 1, 6, 0, 0, 0}));
}

}  // namespace
}  // namespace drovek
