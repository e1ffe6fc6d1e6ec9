// The Redis backend reached through the storage seam: opening it from a
// target, what migrating means on a store without a schema, and the
// operations whose Redis store is not built yet, which must refuse by name
// rather than answer empty.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/open.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/storage/dispatch/task_records.hpp"
#include "core/storage/dispatch/topics.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

template <class T>
Status outcome(const Result<T>& result) {
  return result.ok() ? Status{} : Status{result.error()};
}

TEST(RedisStorageSeam, OpensFromItsTargetAndNeedsNoMigration) {
  DROVEK_REQUIRE_REDIS(server);
  auto opened = storage_open(RedisTarget{testing::redis_url()}, /*auto_migrate=*/false);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto migrated = storage_is_migrated(*opened);
  ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
  EXPECT_TRUE(*migrated);

  auto unreachable = storage_open(RedisTarget{"redis://127.0.0.1:1/0"}, true);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::Config);
  EXPECT_NE(unreachable.error().to_string().find("Redis connection error: "), std::string::npos)
      << unreachable.error().to_string();
}

// Nothing to apply, but the floor another process set is still enforced.
TEST(RedisStorageSeam, MigratingReportsNoSchemaAndStillChecksTheContractFloor) {
  DROVEK_OPEN_REDIS(redis);
  const StorageBackend backend{redis};
  auto report = storage_migrate(backend);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->applied.empty());
  EXPECT_TRUE(report->workflow_applied.empty());
  EXPECT_EQ(report->archived_jobs, 0u);
  EXPECT_TRUE(report->schemaless);

  ASSERT_TRUE(storage_set_setting(backend, "contract:min_sdk", "2").ok());
  auto refused = storage_migrate(backend);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractMismatch);
  const Status floor = check_contract_floor(backend);
  ASSERT_FALSE(floor.ok());
  EXPECT_EQ(floor.error().kind(), ErrorKind::ContractMismatch);
}

TEST(RedisStorageSeam, OperationsWithoutARedisStoreYetRefuseByName) {
  DROVEK_OPEN_REDIS(redis);
  const StorageBackend backend{redis};
  const struct {
    const char* operation;
    std::function<Status()> call;
  } cases[] = {
      {"dead_letters", [&] { return outcome(storage_dead_letters(backend, 10, 0, std::nullopt)); }},
      {"list_periodic", [&] { return outcome(storage_list_periodic(backend)); }},
      {"declare_topic", [&] { return storage_declare_topic(backend, "orders", TopicMode::Fanout, std::nullopt); }},
  };
  for (const auto& c : cases) {
    const Status refused = c.call();
    ASSERT_FALSE(refused.ok()) << c.operation;
    EXPECT_EQ(refused.error().to_string(),
              std::string("storage error: ") + c.operation + " is not available on the redis backend yet");
  }
}

}  // namespace
}  // namespace drovek
