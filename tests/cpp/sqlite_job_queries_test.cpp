#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/sqlite/dependencies.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

class SqliteJobQueriesTest : public SqliteBackendTest {
 protected:
  Job store(NewJob request) {
    auto job = sqlite_store_job(backend_, std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }
};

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

}  // namespace
}  // namespace drovek
