/*
 * Checks how the SQLite job queries follow dependency edges and count a queue's jobs by status.
 * The dependency test stores its jobs through the normal store call, so the edges come from
 * depends_on; the stats test inserts raw rows to pick table and status freely. In both, nullopt
 * asks without a namespace filter.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/sqlite/dependencies.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

class SqliteJobQueriesTest : public SqliteBackendTest {
 protected:
  // A failed store is recorded here and yields an empty Job, so the calling test runs on and its
  // later id checks may fail as well.
  Job store(NewJob request) {
    auto job = sqlite_store_job(backend_, std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }
};

// Frees the comparisons from the order a query returns. An error is recorded as a failure before
// it becomes an empty list, so a check for an empty result can't pass on a failed query.
std::vector<std::string> sorted(Result<std::vector<std::string>> ids) {
  EXPECT_TRUE(ids.ok());
  if (!ids.ok()) return {};
  std::sort(ids->begin(), ids->end());
  return *ids;
}

TEST_F(SqliteJobQueriesTest, DependencyLookupsFollowTheEdgesWithinTheNamespace) {
  NewJob first = new_job("d");
  first.namespace_ = "ns";
  const Job a = store(first);
  const Job b = store(first);
  NewJob waiting = first;
  waiting.depends_on = {a.id, b.id};
  const Job c = store(waiting);

  std::vector<std::string> both{a.id, b.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(sorted(sqlite_get_dependencies(backend_, c.id, std::nullopt)), both);
  EXPECT_EQ(sorted(sqlite_get_dependencies(backend_, c.id, "ns")), both);
  EXPECT_EQ(sorted(sqlite_get_dependents(backend_, a.id, "ns")), std::vector<std::string>{c.id});
  EXPECT_TRUE(sorted(sqlite_get_dependencies(backend_, c.id, "other")).empty());
  EXPECT_TRUE(sorted(sqlite_get_dependents(backend_, a.id, "other")).empty());
  EXPECT_TRUE(sorted(sqlite_get_dependents(backend_, c.id, std::nullopt)).empty());
  EXPECT_TRUE(sorted(sqlite_get_dependencies(backend_, "missing", std::nullopt)).empty());
}

TEST_F(SqliteJobQueriesTest, StatsCountBothTablesAndTheArchiveWinsAStatusInBoth) {
  const auto add = [&](const std::string& table, const std::string& id, int status, const std::string& queue,
                       const std::string& ns) {
    exec("INSERT INTO " + table + " (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
         "retry_count, max_retries, timeout_ms, namespace) VALUES ('" + id + "', '" + queue + "', 't', x'', " +
         std::to_string(status) + ", 0, 1, 1, 0, 0, 0, " + (ns.empty() ? "NULL" : "'" + ns + "'") + ")");
  };
  add("jobs", "p1", 0, "q", "a");
  add("jobs", "p2", 0, "q", "");
  add("jobs", "r1", 1, "q", "a");
  add("jobs", "left", 2, "q", "a");  // finished, not yet swept
  add("jobs", "odd", 7, "q", "a");    // a status this build does not know
  add("jobs", "elsewhere", 0, "other", "a");
  add("archived_jobs", "c1", 2, "q", "a");
  add("archived_jobs", "c2", 2, "q", "a");
  add("archived_jobs", "d1", 4, "q", "");
  add("archived_jobs", "x1", 5, "q", "a");

  const auto stats = [&](std::optional<std::string> ns) {
    auto counted = sqlite_stats_by_queue(backend_, "q", ns);
    EXPECT_TRUE(counted.ok());
    return counted.ok() ? *counted : QueueStats{};
  };
  // Status 2 has one row in jobs and two in archived_jobs and counts as 2, not 3. The row with
  // status 7 lands in no field.
  EXPECT_EQ(stats(std::nullopt), (QueueStats{2, 1, 2, 0, 1, 1}));
  // p2 and d1 have a NULL namespace, so the first field drops from 2 to 1 and the fifth from 1 to
  // 0.
  EXPECT_EQ(stats("a"), (QueueStats{1, 1, 2, 0, 0, 1}));
  EXPECT_EQ(stats("none"), QueueStats{});
}

}  // namespace
}  // namespace drovek
