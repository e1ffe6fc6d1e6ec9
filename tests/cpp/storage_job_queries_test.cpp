#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/dispatch/outcomes.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::new_job;

class StorageJobQueries : public testing::StorageTest {};

std::vector<std::string> sorted(Result<std::vector<std::string>> ids) {
  EXPECT_TRUE(ids.ok());
  if (!ids.ok()) return {};
  std::sort(ids->begin(), ids->end());
  return *ids;
}

TEST_P(StorageJobQueries, DependencyLookupsFollowTheEdgesWithinTheNamespace) {
  NewJob first = new_job("d");
  first.namespace_ = "ns";
  const Job a = store(first);
  const Job b = store(first);
  NewJob waiting = first;
  waiting.depends_on = {a.id, b.id};
  const Job c = store(waiting);

  std::vector<std::string> both{a.id, b.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(sorted(storage_get_dependencies(backend(), c.id, std::nullopt)), both);
  EXPECT_EQ(sorted(storage_get_dependencies(backend(), c.id, "ns")), both);
  EXPECT_EQ(sorted(storage_get_dependents(backend(), a.id, "ns")), std::vector<std::string>{c.id});
  EXPECT_TRUE(sorted(storage_get_dependencies(backend(), c.id, "other")).empty());
  EXPECT_TRUE(sorted(storage_get_dependents(backend(), a.id, "other")).empty());
  EXPECT_TRUE(sorted(storage_get_dependents(backend(), c.id, std::nullopt)).empty());
  EXPECT_TRUE(sorted(storage_get_dependencies(backend(), "missing", std::nullopt)).empty());
}

// Read together, each job is what a read of it alone gives, in the order
// asked: live with its payload, completed and archived with its result,
// absent when missing or of another namespace; over more jobs than one
// round trip carries.
TEST_P(StorageJobQueries, JobsReadTogetherAreWhatEachReadAloneGives) {
  NewJob in_a = new_job("reads");
  in_a.namespace_ = "a";
  in_a.payload = {0, 1, 2, 255};
  const Job live = store(in_a);
  const Job completed = store(in_a);
  ASSERT_EQ(claim("reads", "a").id, live.id);
  const Job running = claim("reads", "a");
  ASSERT_EQ(running.id, completed.id);
  ASSERT_TRUE(storage_complete_jobs(backend(), {{completed.id, "task", Bytes{9, 0, 9}, 1}}, "a").ok());
  NewJob in_b = new_job("reads");
  in_b.namespace_ = "b";
  const Job foreign = store(in_b);
  std::vector<std::string> ids = {completed.id, "missing", live.id, foreign.id, completed.id};
  for (int i = 0; i < 300; ++i) ids.push_back(store(in_a).id);

  auto together = storage_get_jobs(backend(), ids, "a");
  ASSERT_TRUE(together.ok()) << together.error().to_string();
  ASSERT_EQ(together->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    auto alone = storage_get_job(backend(), ids[i], "a");
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ((*together)[i], *alone);
  }
  EXPECT_EQ((*together)[0]->status, JobStatus::Complete);
  EXPECT_EQ((*together)[0]->result, (Bytes{9, 0, 9}));
  EXPECT_FALSE((*together)[1]);
  EXPECT_EQ((*together)[2]->payload, (Bytes{0, 1, 2, 255}));
  EXPECT_FALSE((*together)[3]);
  auto without_namespace = storage_get_jobs(backend(), {foreign.id}, std::nullopt);
  ASSERT_TRUE(without_namespace.ok());
  EXPECT_EQ((*without_namespace)[0]->id, foreign.id);
  auto none = storage_get_jobs(backend(), {}, "a");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(StorageJobQueries, StatsAddTheLiveAndArchivedCountsOfAStatus) {
  const auto add = [&](JobPlace place, const std::string& id, int status, const std::string& queue,
                       const std::optional<std::string>& ns) {
    probe().put_job({.place = place, .id = id, .status = static_cast<JobStatus>(status), .queue = queue, .namespace_ = ns});
  };
  add(JobPlace::Live, "p1", 0, "q", "a");
  add(JobPlace::Live, "p2", 0, "q", std::nullopt);
  add(JobPlace::Live, "r1", 1, "q", "a");
  add(JobPlace::Live, "left", 2, "q", "a");  // finished, not yet swept
  // A status this build does not know; a Redis record names its status, so
  // none holds such a number there.
  if (!on_redis()) add(JobPlace::Live, "odd", 7, "q", "a");
  add(JobPlace::Live, "elsewhere", 0, "other", "a");
  add(JobPlace::Archived, "c1", 2, "q", "a");
  add(JobPlace::Archived, "c2", 2, "q", "a");
  add(JobPlace::Archived, "d1", 4, "q", std::nullopt);
  add(JobPlace::Archived, "x1", 5, "q", "a");

  const auto stats = [&](std::optional<std::string> ns) {
    auto counted = storage_stats_by_queue(backend(), "q", ns);
    EXPECT_TRUE(counted.ok());
    return counted.ok() ? *counted : QueueStats{};
  };
  // Over every namespace Redis counts finished jobs from its archive sets,
  // where each outcome puts them: "left", which no Redis operation leaves
  // among the active keys, counts once archive_old_jobs moves it. A
  // namespace's counts read the records, and count it where it is.
  EXPECT_EQ(stats(std::nullopt), (QueueStats{2, 1, on_redis() ? 2 : 3, 0, 1, 1}));
  EXPECT_EQ(stats("a"), (QueueStats{1, 1, 3, 0, 0, 1}));
  EXPECT_EQ(stats("none"), QueueStats{});
}

DROVEK_STORAGE_SUITE(StorageJobQueries);

}  // namespace
}  // namespace drovek
