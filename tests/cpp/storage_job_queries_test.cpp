#include <gtest/gtest.h>

#include <algorithm>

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
