/*
 * Migrates a store that has nothing left to apply, then repeats the migration under several values
 * of the contract floor setting. It compares the exact error texts and checks that
 * check_contract_floor passes or fails together with the migration.
 */
#include <gtest/gtest.h>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/open.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

class StorageMigrate : public testing::StorageTest {};

TEST_P(StorageMigrate, MigrateChecksTheContractFloorAfterMigrating) {
  auto current = storage_migrate(backend());
  ASSERT_TRUE(current.ok()) << current.error().to_string();
  EXPECT_TRUE(current->applied.empty());
  EXPECT_TRUE(current->workflow_applied.empty());
  // Redis has no schema: nothing to apply, and the report says so.
  EXPECT_EQ(current->schemaless, on_redis());

  // Blanks around the 1 are accepted, 2 is one above the level this build speaks, and "abc" is not
  // a number at all.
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
    // Each round overwrites the floor on the same store, so a case does not inherit the one before
    // it.
    ASSERT_TRUE(storage_set_setting(backend(), "contract:min_sdk", c.floor).ok());
    auto report = storage_migrate(backend());
    if (*c.error == '\0') {
      EXPECT_TRUE(report.ok()) << report.error().to_string();
    } else {
      ASSERT_FALSE(report.ok()) << c.floor;
      EXPECT_EQ(report.error().to_string(), c.error);
    }
    const Status floor = check_contract_floor(backend());
    EXPECT_EQ(floor.ok(), report.ok()) << c.floor;
  }
}

DROVEK_STORAGE_SUITE(StorageMigrate);

}  // namespace
}  // namespace drovek
