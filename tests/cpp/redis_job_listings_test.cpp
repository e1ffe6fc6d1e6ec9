// Pages of active and archived jobs on Redis against the real server: the
// merged order, every filter, keyset positions, and a first page, or a
// search bounded by creation, that leaves the old jobs unread.
#include <gtest/gtest.h>

#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_listings.hpp"
#include "support/log_capture.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::finished_job;
using testing::ids_of;
using testing::put_active;
using testing::put_archived;
using testing::redis_raw;
using Ids = std::vector<std::string>;

// Whether a listing read the record under `key`: one that does not read as
// a job is skipped with a warning naming it.
bool read_record(const testing::LogCapture& log, const std::string& key) {
  for (const auto& record : log.records()) {
    if (record.level == log::Level::Warn && record.message.find(key) != std::string::npos) return true;
  }
  return false;
}

Job make(std::string id, JobStatus status, std::string queue, std::string task, std::int64_t created,
         std::optional<std::int64_t> completed, std::optional<std::string> namespace_ = std::nullopt) {
  Job job = finished_job(std::move(id), status, completed, std::move(namespace_));
  job.queue = std::move(queue);
  job.task_name = std::move(task);
  job.created_at = created;
  return job;
}

// Newest created first, an active job before an archived one at 8000:
// a1, a2, z1, a3, z2, z3.
void fill_store(const RedisBackend& backend) {
  Job a1 = make("a1", JobStatus::Pending, "q1", "t1", 9'000, std::nullopt, "x");
  a1.metadata = R"({"share":"100%"})";
  put_active(backend, a1);
  put_active(backend, make("a2", JobStatus::Running, "q2", "t2", 8'000, std::nullopt));
  put_active(backend, make("a3", JobStatus::Pending, "q1", "t2", 7'000, std::nullopt, "x"));
  put_archived(backend, make("z1", JobStatus::Complete, "q1", "t1", 8'000, 8'500, "x"));
  Job z2 = make("z2", JobStatus::Dead, "q2", "t1", 6'000, 9'500);
  z2.error = "boom_1";
  put_archived(backend, z2);
  Job z3 = make("z3", JobStatus::Cancelled, "q1", "t2", 5'000, 5'100);
  z3.error = "cancelled by request";
  z3.metadata = "plain";
  put_archived(backend, z3);
  // An index entry whose record is gone is passed over.
  redis_raw(backend, {"SADD", redis::status_set_key(backend, JobStatus::Pending), "ghost"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"jobs", "all"}), "-8800", "ghost"});
}

JobFilter with_status(JobStatus status) {
  JobFilter filter;
  filter.status = status;
  return filter;
}

TEST(RedisJobListings, OffsetPagesMergeActiveAndArchivedUnderEveryFilter) {
  DROVEK_OPEN_REDIS(backend);
  fill_store(backend);
  const auto filter = [](auto edit) {
    JobFilter f;
    edit(f);
    return f;
  };
  const struct {
    const char* name;
    JobFilter filter;
    std::int64_t limit, offset;
    Ids ids;
  } cases[] = {
      {"everything", {}, 10, 0, {"a1", "a2", "z1", "a3", "z2", "z3"}},
      {"a middle page", {}, 2, 1, {"a2", "z1"}},
      {"past the end", {}, 2, 10, {}},
      {"limit 0", {}, 0, 0, {}},
      {"pending", with_status(JobStatus::Pending), 10, 0, {"a1", "a3"}},
      {"complete", with_status(JobStatus::Complete), 10, 0, {"z1"}},
      {"queue", filter([](JobFilter& f) { f.queue = "q1"; }), 10, 0, {"a1", "z1", "a3", "z3"}},
      {"queue and status", filter([](JobFilter& f) { f.queue = "q1"; f.status = JobStatus::Pending; }), 10, 0,
       {"a1", "a3"}},
      {"task", filter([](JobFilter& f) { f.task_name = "t1"; }), 10, 0, {"a1", "z1", "z2"}},
      {"a percent sign is literal", filter([](JobFilter& f) { f.metadata_like = "%"; }), 10, 0, {"a1"}},
      {"an empty error text matches any error", filter([](JobFilter& f) { f.error_like = ""; }), 10, 0,
       {"z2", "z3"}},
      {"an underscore is literal", filter([](JobFilter& f) { f.error_like = "_1"; }), 10, 0, {"z2"}},
      {"both creation bounds inclusive",
       filter([](JobFilter& f) { f.created_after = 8'000; f.created_before = 8'000; }), 10, 0, {"a2", "z1"}},
      {"namespace", filter([](JobFilter& f) { f.namespace_ = "x"; }), 10, 0, {"a1", "z1", "a3"}},
      {"a namespace without jobs", filter([](JobFilter& f) { f.namespace_ = "nobody"; }), 10, 0, {}},
      {"offset 3 of 4", filter([](JobFilter& f) { f.queue = "q1"; }), 2, 3, {"z3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = redis_list_jobs_filtered(backend, c.filter, c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(ids_of(*page), c.ids);
    for (const Job& job : *page) {
      EXPECT_TRUE(job.payload.empty());
      EXPECT_FALSE(job.result.has_value());
    }
  }
}

// Jobs created at one instant stand as the indexes hold them: the active
// ones in jobs:all's order (by id), then the archived ones, earliest
// archived first; whether the page walks the indexes or reads a queue's
// sets whole.
TEST(RedisJobListings, OffsetPagesKeepEqualCreationTimesInIndexOrder) {
  DROVEK_OPEN_REDIS(backend);
  for (const char* id : {"c", "a", "b"}) put_active(backend, make(id, JobStatus::Pending, "q", "t", 1'000, std::nullopt));
  const struct {
    const char* id;
    std::int64_t archived_at;
  } archived[] = {{"w", 3'000}, {"y", 2'000}, {"x", 2'000}};
  for (const auto& a : archived) put_archived(backend, make(a.id, JobStatus::Complete, "q", "t", 1'000, a.archived_at));
  JobFilter by_queue;
  by_queue.queue = "q";
  for (const JobFilter& filter : {JobFilter{}, by_queue}) {
    SCOPED_TRACE(filter.queue ? "a queue's sets" : "the indexes");
    auto page = redis_list_jobs_filtered(backend, filter, 10, 0);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(ids_of(*page), (Ids{"a", "b", "c", "x", "y", "w"}));
  }
}

Ids walk(const RedisBackend& backend, const JobFilter& filter, std::int64_t limit) {
  Ids seen;
  std::optional<PagePosition> after;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = redis_list_jobs_filtered_after(backend, filter, limit, after);
    EXPECT_TRUE(page.ok()) << page.error().to_string();
    if (!page.ok() || page->empty()) break;
    for (const Job& job : *page) seen.push_back(job.id);
    after = PagePosition{page->back().created_at, page->back().id};
  }
  return seen;
}

TEST(RedisJobListings, KeysetPagesOrderTiesByIdAndContinueAfterThePosition) {
  DROVEK_OPEN_REDIS(backend);
  fill_store(backend);
  EXPECT_EQ(walk(backend, {}, 2), (Ids{"a1", "z1", "a2", "a3", "z2", "z3"}));
  JobFilter in_x;
  in_x.namespace_ = "x";
  EXPECT_EQ(walk(backend, in_x, 1), (Ids{"a1", "z1", "a3"}));
  const struct {
    PagePosition after;
    std::int64_t limit;
    Ids ids;
  } cases[] = {
      {{8'000, "z1"}, 5, {"a2", "a3", "z2", "z3"}},
      {{8'000, "a2"}, 5, {"a3", "z2", "z3"}},  // z1 sorts before a2 at 8000
      {{8'000, "m"}, 1, {"a2"}},               // a position of no job
      {{8'000, "a2"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.id);
    auto page = redis_list_jobs_filtered_after(backend, {}, c.limit, c.after);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(ids_of(*page), c.ids);
  }
}

TEST(RedisJobListings, AFirstPageLeavesTheOldArchiveUnread) {
  DROVEK_OPEN_REDIS(backend);
  // More archived Complete jobs than a page reads as a set, then, archived
  // longest ago, a record that does not read: a listing that reached it
  // would warn of it.
  testing::LogCapture log;
  ASSERT_TRUE(log.capturing());
  constexpr int kArchived = 2'100;
  for (int i = 0; i < kArchived; ++i) {
    const std::int64_t created = 1'000'000 + i * 1'000;
    put_archived(backend,
                 make("z" + std::to_string(10'000 + i), JobStatus::Complete, "q", "t", created, created + 100));
  }
  redis_raw(backend, {"SET", redis::archived_key(backend, "bad"), "not a job"});
  redis_raw(backend, {"SADD", redis::archived_status_set_key(backend, JobStatus::Complete), "bad"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"archived", "all"}), "1", "bad"});
  for (int i = 0; i < 3; ++i) {
    put_active(backend, make("a" + std::to_string(i), JobStatus::Pending, "q", "t", 5'000'000 + i, std::nullopt));
  }
  const struct {
    const char* name;
    JobFilter filter;
    Ids ids;
  } cases[] = {
      {"no filter", {}, {"a2", "a1"}},
      {"a status whose set is large", with_status(JobStatus::Complete), {"z12099", "z12098"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = redis_list_jobs_filtered(backend, c.filter, 2, 0);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(ids_of(*page), c.ids);
    auto keyset = redis_list_jobs_filtered_after(backend, c.filter, 2, std::nullopt);
    ASSERT_TRUE(keyset.ok()) << keyset.error().to_string();
    EXPECT_EQ(ids_of(*keyset), c.ids);
  }

  EXPECT_FALSE(read_record(log, redis::archived_key(backend, "bad")));

  // The record is there to be found by a page that needs it.
  auto deep = redis_list_jobs_filtered(backend, with_status(JobStatus::Complete), 2, kArchived);
  ASSERT_TRUE(deep.ok()) << deep.error().to_string();
  EXPECT_TRUE(read_record(log, redis::archived_key(backend, "bad")));
}

TEST(RedisJobListings, ASearchOfTheJobsMadeSinceAnInstantLeavesOlderOnesUnread) {
  DROVEK_OPEN_REDIS(backend);
  // Made, and archived, long before the instant: records that do not read,
  // so a listing that reached them would warn of them.
  testing::LogCapture log;
  ASSERT_TRUE(log.capturing());
  redis_raw(backend, {"SET", redis::job_key(backend, "old-active"), "not a job"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"jobs", "all"}), "-1000", "old-active"});
  redis_raw(backend, {"SET", redis::archived_key(backend, "old-archived"), "not a job"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"archived", "all"}), "1000", "old-archived"});
  for (const char* id : {"a1", "a2"}) {
    Job job = make(id, JobStatus::Pending, "q", "t", 100'000, std::nullopt);
    job.metadata = id == std::string("a1") ? "run-7" : "run-8";
    put_active(backend, job);
  }
  Job archived = make("z1", JobStatus::Complete, "q", "t", 100'000, 100'100);
  archived.metadata = "run-7";
  put_archived(backend, archived);
  JobFilter since;
  since.metadata_like = "run-7";
  since.created_after = 90'000;
  auto page = redis_list_jobs_filtered(backend, since, 50, 0);
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(ids_of(*page), (Ids{"a1", "z1"}));
  auto keyset = redis_list_jobs_filtered_after(backend, since, 50, std::nullopt);
  ASSERT_TRUE(keyset.ok()) << keyset.error().to_string();
  EXPECT_EQ(ids_of(*keyset), (Ids{"z1", "a1"}));  // ties by id, descending

  EXPECT_FALSE(read_record(log, redis::job_key(backend, "old-active")));
  EXPECT_FALSE(read_record(log, redis::archived_key(backend, "old-archived")));

  // The records are there to be found by a search without the bound.
  since.created_after.reset();
  auto unbounded = redis_list_jobs_filtered_after(backend, since, 50, std::nullopt);
  ASSERT_TRUE(unbounded.ok()) << unbounded.error().to_string();
  EXPECT_TRUE(read_record(log, redis::job_key(backend, "old-active")));
  EXPECT_TRUE(read_record(log, redis::archived_key(backend, "old-archived")));
}

}  // namespace
}  // namespace drovek
