// The Redis backend reached through the storage seam: opening it from a
// target, and a store without a schema that needs no migration. What the
// operations do through the seam is held to the conformance suite.
#include <gtest/gtest.h>

#include "core/storage/dispatch/open.hpp"
#include "support/own_redis.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

TEST(RedisStorageSeam, OpensFromItsTargetAndNeedsNoMigration) {
  // A target opens a store under the queue's own key prefix, which is no
  // test's to write on the server the run was given: on a server of the
  // test's own.
  const testing::OwnRedisServer server;
  ASSERT_TRUE(server.running()) << "redis-server did not start";
  auto opened = storage_open(RedisTarget{server.url(0)}, /*auto_migrate=*/false);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto migrated = storage_is_migrated(*opened);
  ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
  EXPECT_TRUE(*migrated);

  auto unreachable = storage_open(RedisTarget{"redis://127.0.0.1:1/0"}, true);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().store_unreachable());
  EXPECT_NE(unreachable.error().to_string().find("Redis connection error: "), std::string::npos)
      << unreachable.error().to_string();
}

}  // namespace
}  // namespace drovek
