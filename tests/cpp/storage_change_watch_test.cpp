#include <gtest/gtest.h>

#include "core/storage/dispatch/coordination.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::new_job;

class StorageChangeWatch : public testing::StorageTest {
 protected:
  // A notice may arrive a moment after its commit (Redis publishes it), so
  // a change is awaited, as long as a loaded machine may need; none pending
  // is asked without waiting.
  bool changed(ChangeWatch& watch) { return seen_within(watch, std::chrono::seconds(30)); }
  bool unchanged(ChangeWatch& watch) { return !seen_within(watch, std::chrono::milliseconds(0)); }

  bool seen_within(ChangeWatch& watch, std::chrono::milliseconds wait) {
    auto seen = watch.wait_for_change(wait);
    EXPECT_TRUE(seen.ok()) << seen.error().to_string();
    return seen.ok() && *seen;
  }
};

TEST_P(StorageChangeWatch, EachCommitIsSeenOnceWhoeverMadeIt) {
  auto watch = storage_watch_changes(backend());
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  EXPECT_TRUE(unchanged(**watch));

  store(new_job());
  EXPECT_TRUE(changed(**watch));
  EXPECT_TRUE(unchanged(**watch));

  // Another process on the same store.
  auto elsewhere = test_store().connect_again(1);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().to_string();
  ASSERT_TRUE(storage_insert_job(*elsewhere, new_job()).ok());
  EXPECT_TRUE(changed(**watch));

  // Reads commit nothing.
  ASSERT_TRUE(storage_get_job(backend(), "none", std::nullopt).ok());
  EXPECT_TRUE(unchanged(**watch));
}

DROVEK_STORAGE_SUITE(StorageChangeWatch);

}  // namespace
}  // namespace drovek
