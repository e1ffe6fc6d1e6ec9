/*
 * Runs the storage dispatch calls against a SQLite store, covering named locks and the contract
 * floor checked by a migration. Each test calls through a StorageBackend wrapped around the
 * fixture's backend, and reaches the same database directly, by SQL or a setting, to inspect or
 * prepare its state.
 */
#include <gtest/gtest.h>

#include "core/storage/dispatch.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "core/storage/sqlite/settings.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

class StorageDispatch : public testing::SqliteBackendTest {
 protected:
  StorageBackend storage() const { return StorageBackend{backend_}; }
};

TEST_F(StorageDispatch, HoldLockExtendsTheOwnersLockAndTakesOnlyAFreeOne) {
  auto taken = storage_hold_lock(storage(), "drovek:retention", "a", 300000);
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  EXPECT_TRUE(*taken);
  const std::int64_t first_expiry = scalar("SELECT expires_at FROM distributed_locks");

  // The longer duration keeps the second expiry strictly later even if both calls read the same
  // clock value.
  auto kept = storage_hold_lock(storage(), "drovek:retention", "a", 600000);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  // Extended in place, not acquired anew.
  EXPECT_GT(scalar("SELECT expires_at FROM distributed_locks"), first_expiry);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM distributed_locks"), 1);

  // Another owner's live lock gives a successful result holding false, not an error.
  auto other = storage_hold_lock(storage(), "drovek:retention", "b", 300000);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST_F(StorageDispatch, MigrateChecksTheContractFloorAfterMigrating) {
  auto current = storage_migrate(storage());
  ASSERT_TRUE(current.ok()) << current.error().to_string();
  EXPECT_TRUE(current->applied.empty());
  EXPECT_TRUE(current->workflow_applied.empty());
  EXPECT_FALSE(current->schemaless);

  // Floor " 1 " passes because surrounding spaces are tolerated and 1 does not exceed this build's
  // contract 1; 2 exceeds it, and "abc" is no number.
  const struct {
    const char* floor;
    const char* error;  // empty: passes
  } cases[] = {
      {" 1 ", ""},
      {"2",
       "storage requires contract 2, but this build speaks contract 1:          upgrade this process, or lower the "
       "floor from one that is already current"},
      {"abc",
       "config error: contract:min_sdk holds \"abc\", which is not a contract level;              set it to a whole "
       "number to repair the floor"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sqlite_set_setting(backend_, "contract:min_sdk", c.floor).ok());
    auto report = storage_migrate(storage());
    if (*c.error == '\0') {
      EXPECT_TRUE(report.ok()) << report.error().to_string();
    } else {
      ASSERT_FALSE(report.ok()) << c.floor;
      EXPECT_EQ(report.error().to_string(), c.error);
    }
    // The check on its own must reach the same verdict as the migration.
    const Status floor = check_contract_floor(storage());
    EXPECT_EQ(floor.ok(), report.ok()) << c.floor;
  }
}

}  // namespace
}  // namespace drovek
