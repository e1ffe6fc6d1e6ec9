// A Redis store written before its namespaces had count sets of their own
// gets them as it opens: its namespaces then count their jobs, active and
// archived, records that do not read passed by with a warning; a walk cut
// off half way goes on from where it stood; jobs that move while it walks
// are counted where they end. A store whose sets were lost under a running
// worker is walked by its maintenance a bounded part per call, the running
// counts that concurrency caps read holding meanwhile, and a job that moves
// before the walk reaches it lands in the set of its new status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "core/storage/redis/job_stats.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/log_capture.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::finished_job;
using testing::redis_raw;
using Expected = std::map<std::string, std::unordered_map<std::string, QueueStats>>;

constexpr JobStatus kFinished[] = {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled};
// The count of each status, by its number.
constexpr std::int64_t QueueStats::*kCountOf[] = {&QueueStats::pending, &QueueStats::running, &QueueStats::completed,
                                                  &QueueStats::failed,  &QueueStats::dead,    &QueueStats::cancelled};

// A job put in the store with every index an earlier version kept, and
// counted in `expected` when it has a namespace.
void put(const RedisBackend& backend, Expected& expected, Job job, bool archived) {
  if (job.namespace_) ++(expected[*job.namespace_][job.queue].*kCountOf[static_cast<int>(job.status)]);
  if (archived) {
    testing::put_archived(backend, job);
  } else {
    job.completed_at.reset();
    testing::put_active(backend, job);
  }
}

// What a version without the count sets leaves: the same store less them
// and the mark that they are built.
void drop_count_sets(const RedisBackend& backend) {
  for (const char* family : {"ns_jobs", "ns_queues"}) {
    for (const std::string& key : testing::redis_scan(backend, redis_key_pattern(backend, {family}))) {
      redis_raw(backend, {"DEL", key});
    }
  }
  redis_raw(backend, {"DEL", redis_namespaces_counted_key(backend)});
}

void expect_counts(const RedisBackend& backend, const Expected& expected) {
  for (const auto& [namespace_, by_queue] : expected) {
    SCOPED_TRACE(namespace_);
    QueueStats total;
    for (const auto& [queue, counts] : by_queue) {
      for (const auto count : kCountOf) total.*count += counts.*count;
      auto one = redis_stats_by_queue(backend, queue, namespace_);
      ASSERT_TRUE(one.ok()) << one.error().to_string();
      EXPECT_EQ(*one, counts) << queue;
    }
    auto whole = redis_stats(backend, namespace_);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    EXPECT_EQ(*whole, total);
    auto all = redis_stats_all_queues(backend, namespace_);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    EXPECT_EQ(*all, by_queue);
  }
}

// The keys the walk's warnings name, in the order logged.
std::vector<std::string> passed_by(const testing::LogCapture& capture) {
  std::vector<std::string> keys;
  const std::string start = "[drovek] skipping the job record ";
  for (const auto& record : capture.records()) {
    if (record.level != log::Level::Warn || !record.message.starts_with(start)) continue;
    keys.push_back(record.message.substr(start.size(), record.message.find(", which") - start.size()));
  }
  return keys;
}

// Jobs of three namespaces (one of them none) and two queues, active and
// archived in every status: more than one step of the walk each.
Expected fill(const RedisBackend& backend, int active, int archived) {
  const std::optional<std::string> namespaces[] = {"x", "y:z", std::nullopt};
  const char* queues[] = {"q1", "q:2"};
  Expected expected;
  for (int i = 0; i < active; ++i) {
    Job job = finished_job("a" + std::to_string(i), i % 4 == 0 ? JobStatus::Running : JobStatus::Pending, 5'000,
                           namespaces[i % 3]);
    job.queue = queues[i % 2];
    put(backend, expected, std::move(job), false);
  }
  for (int i = 0; i < archived; ++i) {
    Job job = finished_job("c" + std::to_string(i), kFinished[i % 4], 5'000 + i, namespaces[i % 3]);
    job.queue = queues[(i / 3) % 2];
    put(backend, expected, std::move(job), true);
  }
  return expected;
}

TEST(RedisNamespaceIndex, AStoreWrittenBeforeTheCountSetsGetsThemAsItOpens) {
  DROVEK_OPEN_REDIS(backend);
  const Expected expected = fill(backend, 1'200, 700);
  // Records that do not read, among the jobs the walk meets: a hash, text
  // that is no JSON, and a record of a namespace without its status.
  const std::string all = redis_key(backend, {"jobs", "all"});
  redis_raw(backend, {"HSET", redis::job_key(backend, "hash"), "id", "hash"});
  redis_raw(backend, {"ZADD", all, "-1", "hash"});
  redis_raw(backend, {"SET", redis::archived_key(backend, "text"), "{not json"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"archived", "all"}), "1", "text"});
  Job no_status = finished_job("no-status", JobStatus::Pending, std::nullopt, "x");
  std::string record = job_to_json(no_status);
  record.erase(record.find(R"("status":"Pending",)"), std::string(R"("status":"Pending",)").size());
  redis_raw(backend, {"SET", redis::job_key(backend, "no-status"), record});
  redis_raw(backend, {"ZADD", all, "-2", "no-status"});
  drop_count_sets(backend);

  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  auto built = redis_count_namespaces(backend);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  auto passed = passed_by(capture);
  std::sort(passed.begin(), passed.end());
  EXPECT_EQ(passed, (std::vector<std::string>{redis::archived_key(backend, "text"), redis::job_key(backend, "hash"),
                                              redis::job_key(backend, "no-status")}));
  expect_counts(backend, expected);
  // Marked, and no walk left standing.
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_namespaces_counted_key(backend)}).integer, 1);
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_key(backend, {"layout", "ns_count_walk"})}).integer, 0);
}

TEST(RedisNamespaceIndex, AWalkCutOffHalfWayGoesOnFromWhereItStood) {
  DROVEK_OPEN_REDIS(backend);
  Expected expected = fill(backend, 600, 600);
  Job late = finished_job("late", JobStatus::Complete, 9'000, "late");
  put(backend, expected, late, true);
  drop_count_sets(backend);
  // A key of the wrong type where the walk writes stops it once the jobs
  // of jobs:all are counted.
  const std::string blocking = redis::namespace_count_key(backend, "late", "default", JobStatus::Complete);
  redis_raw(backend, {"SET", blocking, "in the way"});
  ASSERT_FALSE(redis_count_namespaces(backend).ok());
  redis_raw(backend, {"DEL", blocking});
  // A record stored since that does not read: a walk that started over
  // would meet it.
  redis_raw(backend, {"SET", redis::job_key(backend, "since"), "{not json"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"jobs", "all"}), "-1", "since"});

  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  auto resumed = redis_count_namespaces(backend);
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  EXPECT_EQ(passed_by(capture), std::vector<std::string>{});
  expect_counts(backend, expected);
}

TEST(RedisNamespaceIndex, LostSetsAreWalkedABoundedPartPerCallWhileRunningCountsHold) {
  DROVEK_OPEN_REDIS(backend);
  const Expected expected = fill(backend, 1'200, 700);
  drop_count_sets(backend);
  // Before the walk, the running counts come from the records: 100 Running
  // jobs per namespace, by queue as the fill put them.
  for (const std::optional<std::string> namespace_ : {"x", "y:z"}) {
    SCOPED_TRACE(*namespace_);
    for (const auto& [queue, counts] : expected.at(*namespace_)) {
      EXPECT_EQ(redis_stats_by_queue(backend, queue, namespace_)->running, counts.running) << queue;
    }
    EXPECT_EQ(*redis_count_running_by_task(backend, "task", namespace_), 100);
  }

  int calls = 0;
  while (redis_raw(backend, {"EXISTS", redis_namespaces_counted_key(backend)}).integer == 0 && calls < 100) {
    const Status step = redis_resume_namespace_count(backend, 1);
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    ++calls;
  }
  // Two legs of more than one step each.
  EXPECT_GE(calls, 4);
  EXPECT_LT(calls, 100);
  expect_counts(backend, expected);
  EXPECT_EQ(*redis_count_running_by_task(backend, "task", "x"), 100);
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_key(backend, {"layout", "ns_count_walk"})}).integer, 0);
}

// A claim and a completion of a job that no count set holds, as one stored
// by a version without them: it is counted running, then completed.
TEST(RedisNamespaceIndex, AJobInNoCountSetIsCountedFromItsFirstMove) {
  DROVEK_OPEN_REDIS(backend);
  NewJob request = testing::redis_new_job("q");
  request.namespace_ = "t";
  ASSERT_TRUE(redis_enqueue_batch(backend, {std::move(request)}).ok());
  drop_count_sets(backend);
  redis_raw(backend, {"SET", redis_namespaces_counted_key(backend), "1"});
  ASSERT_EQ(redis_stats(backend, "t")->pending, 0);

  auto claimed = redis_claim_batch(backend, {"q"}, now_ms(), "t", 1, {}, claim_by("w1"));
  ASSERT_TRUE(claimed.ok() && claimed->size() == 1);
  EXPECT_EQ(*redis_stats_by_queue(backend, "q", "t"), (QueueStats{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(*redis_count_running_by_task(backend, (*claimed)[0].task_name, "t"), 1);
  ASSERT_TRUE(redis_complete_jobs(backend, {{(*claimed)[0].id, "task", std::nullopt, 0, {}, claim_by("w1")}}, "t").ok());
  EXPECT_EQ(*redis_stats_all_queues(backend, "t"),
            (std::unordered_map<std::string, QueueStats>{{"q", QueueStats{0, 0, 1, 0, 0, 0}}}));
}

TEST(RedisNamespaceIndex, JobsThatMoveWhileTheWalkRunsAreCountedWhereTheyEnd) {
  DROVEK_OPEN_REDIS(backend);
  constexpr int kJobs = 6'000;
  for (int start = 0; start < kJobs; start += 500) {
    std::vector<NewJob> batch;
    for (int i = start; i < start + 500; ++i) {
      NewJob request = testing::redis_new_job(i % 2 ? "q" : "r");
      request.namespace_ = "t";
      batch.push_back(std::move(request));
    }
    ASSERT_TRUE(redis_enqueue_batch(backend, std::move(batch)).ok());
  }
  drop_count_sets(backend);

  std::atomic<bool> walked{false};
  std::atomic<int> moved{0};
  std::thread mover([&] {
    // Claims and completes a few jobs at a time while the walk runs, and a
    // few rounds after it, bounded whatever the machine's speed.
    for (int round = 0; round < 400 && !(walked && moved > 0); ++round) {
      auto claimed = redis_claim_batch(backend, {"q", "r"}, now_ms(), "t", 8, {}, claim_by("w1"));
      if (!claimed.ok() || claimed->empty()) break;
      std::vector<JobSuccess> successes;
      for (std::size_t i = 0; i + 1 < claimed->size(); ++i) {
        successes.push_back({(*claimed)[i].id, "task", std::nullopt, 0, {}, claim_by("w1")});
      }
      if (!redis_complete_jobs(backend, successes, "t").ok()) break;
      moved += static_cast<int>(claimed->size());
    }
  });
  const auto built = redis_count_namespaces(backend);
  walked = true;
  mover.join();
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_GT(moved, 0);

  // Every job is the namespace's: its counts are the store's.
  auto everything = redis_stats(backend, std::nullopt);
  auto counted = redis_stats(backend, "t");
  ASSERT_TRUE(everything.ok() && counted.ok());
  EXPECT_EQ(*counted, *everything);
  EXPECT_GT(counted->running, 0);
  for (const char* queue : {"q", "r"}) {
    EXPECT_EQ(*redis_stats_by_queue(backend, queue, "t"), *redis_stats_by_queue(backend, queue, std::nullopt));
  }
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

}  // namespace
}  // namespace drovek
