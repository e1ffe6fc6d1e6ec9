// Archived jobs on Redis listed by offset and by keyset position, against
// the real server: the archive's order with ties, records gone from under
// their index entries, namespaces, and what a listed job leaves out.
#include <gtest/gtest.h>

#include "core/storage/redis/archived_listings.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::finished_job;
using testing::ids_of;
using testing::put_archived;
using Ids = std::vector<std::string>;

// Newest first: a1 (5000), gone (4500, no record), b3, b2, b1 (4000, ties
// by id descending), c1 (3000), d1 (no completed_at, archived at 2000).
std::vector<Job> fill_archive(const RedisBackend& backend) {
  std::vector<Job> jobs{
      finished_job("a1", JobStatus::Complete, 5'000),
      finished_job("b1", JobStatus::Dead, 4'000, "x"),
      finished_job("b2", JobStatus::Complete, 4'000),
      finished_job("b3", JobStatus::Cancelled, 4'000, "x"),
      finished_job("c1", JobStatus::Complete, 3'000, "x"),
      finished_job("d1", JobStatus::Cancelled, std::nullopt),
  };
  for (const Job& job : jobs) put_archived(backend, job, 2'000);
  testing::redis_raw(backend, {"ZADD", redis_key(backend, {"archived", "all"}), "4500", "gone"});
  return jobs;
}

TEST(RedisArchiveListings, OffsetPagesFollowTheArchiveNewestFirst) {
  DROVEK_OPEN_REDIS(backend);
  const auto jobs = fill_archive(backend);
  const struct {
    std::int64_t limit, offset;
    std::optional<std::string> namespace_;
    Ids ids;
  } cases[] = {
      {10, 0, std::nullopt, {"a1", "b3", "b2", "b1", "c1", "d1"}},
      {10, -5, std::nullopt, {"a1", "b3", "b2", "b1", "c1", "d1"}},
      {2, 0, std::nullopt, {"a1"}},  // the gone record leaves the page short
      {2, 2, std::nullopt, {"b3", "b2"}},
      {3, 10, std::nullopt, {}},
      {0, 0, std::nullopt, {}},
      {-1, 0, std::nullopt, {}},
      {10, 0, "x", {"b3", "b1", "c1"}},
      {1, 1, "x", {"b1"}},
      {2, 2, "x", {"c1"}},
      {5, 0, "nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << "/" << c.offset << "/" << c.namespace_.value_or("-"));
    auto page = redis_list_archived(backend, c.limit, c.offset, c.namespace_);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(ids_of(*page), c.ids);
  }
  // A listed job is the record without payload and result.
  auto all = redis_list_archived(backend, 10, 0, std::nullopt);
  ASSERT_TRUE(all.ok());
  for (const Job& listed : *all) {
    const auto stored = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == listed.id; });
    ASSERT_NE(stored, jobs.end());
    EXPECT_EQ(listed, redis::listed(*stored));
    EXPECT_TRUE(listed.payload.empty());
    EXPECT_FALSE(listed.result.has_value());
  }
}

// Pages until an empty one, each after the last job of the one before.
Ids walk(const RedisBackend& backend, std::int64_t limit, const std::optional<std::string>& namespace_) {
  Ids seen;
  std::optional<PagePosition> after;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = redis_list_archived_after(backend, limit, after, namespace_);
    EXPECT_TRUE(page.ok()) << page.error().to_string();
    if (!page.ok() || page->empty()) break;
    for (const Job& job : *page) seen.push_back(job.id);
    const Job& last = page->back();
    after = PagePosition{last.completed_at.value_or(last.created_at), last.id};
  }
  return seen;
}

TEST(RedisArchiveListings, KeysetPagesNeitherRepeatNorSkip) {
  DROVEK_OPEN_REDIS(backend);
  fill_archive(backend);
  EXPECT_EQ(walk(backend, 2, std::nullopt), (Ids{"a1", "b3", "b2", "b1", "c1", "d1"}));
  EXPECT_EQ(walk(backend, 1, std::nullopt), (Ids{"a1", "b3", "b2", "b1", "c1", "d1"}));
  EXPECT_EQ(walk(backend, 2, "x"), (Ids{"b3", "b1", "c1"}));

  const struct {
    const char* name;
    std::int64_t limit;
    std::optional<PagePosition> after;
    std::optional<std::string> namespace_;
    Ids ids;
  } cases[] = {
      {"after a tie", 2, PagePosition{4'000, "b3"}, std::nullopt, {"b2", "b1"}},
      {"after a position whose job is gone, within its tie", 2, PagePosition{4'000, "b25"}, std::nullopt,
       {"b2", "b1"}},
      {"limit 0", 0, std::nullopt, std::nullopt, {}},
      {"a namespace with no jobs reads to the end", 3, std::nullopt, "nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = redis_list_archived_after(backend, c.limit, c.after, c.namespace_);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(ids_of(*page), c.ids);
  }
}

TEST(RedisArchiveListings, ANamespacePageReadsOnPastFullBatchesOfOthers) {
  DROVEK_OPEN_REDIS(backend);
  // 1200 jobs of another namespace newer than the two of "x": the walk goes
  // through several batches of the index to find them.
  for (int i = 0; i < 1'200; ++i) {
    put_archived(backend, finished_job("o" + std::to_string(10'000 + i), JobStatus::Complete, 10'000 + i, "other"));
  }
  put_archived(backend, finished_job("x1", JobStatus::Complete, 500, "x"));
  put_archived(backend, finished_job("x2", JobStatus::Complete, 400, "x"));
  auto page = redis_list_archived(backend, 5, 1, "x");
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(ids_of(*page), (Ids{"x2"}));
  auto after = redis_list_archived_after(backend, 1, std::nullopt, "x");
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(ids_of(*after), (Ids{"x1"}));
  EXPECT_EQ(walk(backend, 1, "x"), (Ids{"x1", "x2"}));
}

}  // namespace
}  // namespace drovek
