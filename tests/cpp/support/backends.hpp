#pragma once
// The backends the storage conformance suite runs on. A suite's fixture
// derives from StorageTest and is instantiated with DROVEK_STORAGE_SUITE: each
// of its tests then runs once per backend, on a fresh store, and is named
// after the backend. A backend joins the suite by adding its entry to
// `backends_under_test()` (backends.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "support/store_probe.hpp"

namespace drovek::testing {

struct BackendUnderTest {
  std::string name;
  std::function<Result<std::unique_ptr<TestStore>>()> open;
  // The server the backend needs, when it needs one: a store that cannot be
  // opened because the server is unreachable skips (fails under CI=true).
  std::function<bool()> server_reachable;
};

inline void PrintTo(const BackendUnderTest& backend, std::ostream* out) { *out << backend.name; }

std::vector<BackendUnderTest> backends_under_test();
std::vector<BackendUnderTest> sql_backends_under_test();
std::string backend_test_name(const ::testing::TestParamInfo<BackendUnderTest>& info);

NewJob new_job(std::string queue = "default", std::int32_t priority = 0, std::int64_t scheduled_at = 0);

class StorageTest : public ::testing::TestWithParam<BackendUnderTest> {
 protected:
  void SetUp() override { open_fresh_store(); }
  void TearDown() override;

  // Replaces the store with a new, empty one: for the cases of a table that
  // each need a store of their own.
  void open_fresh_store();

  const StorageBackend& backend() const { return store_->backend(); }
  bool on_redis() const { return std::holds_alternative<RedisBackend>(backend()); }
  StoreProbe& probe() { return store_->probe(); }
  const TestStore& test_store() const { return *store_; }
  // The write refusals of a SQL store, for the cases that run on the SQL
  // backends alone (DROVEK_SQL_ONLY_STORAGE_SUITE); asked of Redis, the case
  // fails.
  WriteRefusals& refusals();

  Job store(NewJob request);
  // The next due job of `queue` (of `namespace_`: a claim without one takes
  // only jobs that have none), now Running.
  Job claim(const std::string& queue, const std::optional<std::string>& namespace_ = std::nullopt);
  // The job, live or archived, which must be there.
  Job get(const std::string& id);
  QueueStats stats(const std::string& queue);

  std::int64_t count_jobs(JobPlace place, const std::function<bool(const JobRow&)>& match);
  bool is_live(const std::string& id);
  std::vector<MetricRow> metrics_of(const std::string& job_id);

 private:
  std::unique_ptr<TestStore> store_;
};

}  // namespace drovek::testing

// Runs every test of `fixture` once on each SQL backend under test: for
// what only a schema has.
#define DROVEK_SQL_STORAGE_SUITE(fixture)                                                  \
  INSTANTIATE_TEST_SUITE_P(SqlBackends, fixture,                                                   \
                           ::testing::ValuesIn(::drovek::testing::sql_backends_under_test()),     \
                           ::drovek::testing::backend_test_name)

// Runs every test of `fixture` once on each SQL backend under test: for the
// cases that refuse one write of a step (StorageTest::refusals) and look at
// what the step leaves. Redis cannot express them: nothing refuses a write
// there but a command that fails, and a script stopped by one keeps the
// writes it made before it. Their names start with "SqlOnly/", so a run can
// count them as the cases Redis leaves out.
#define DROVEK_SQL_ONLY_STORAGE_SUITE(fixture)                                                     \
  INSTANTIATE_TEST_SUITE_P(SqlOnly, fixture,                                                       \
                           ::testing::ValuesIn(::drovek::testing::sql_backends_under_test()),     \
                           ::drovek::testing::backend_test_name)

// Runs every test of `fixture` once on each backend under test.
#define DROVEK_STORAGE_SUITE(fixture)                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, fixture,                                                      \
                           ::testing::ValuesIn(::drovek::testing::backends_under_test()),         \
                           ::drovek::testing::backend_test_name)
