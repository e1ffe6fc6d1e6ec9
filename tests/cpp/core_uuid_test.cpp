#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {
namespace {

bool well_formed(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

TEST(CoreUuidTest, IdsFromManyThreadsAreUniqueOrderedAndVersion7) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        ids[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) ids[t].push_back(uuid_v7());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& id = list[i];
      ASSERT_TRUE(well_formed(id)) << id;
      ASSERT_EQ(id[14], '7') << id;
      ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      if (i > 0) {
        ASSERT_LT(list[i - 1], id);
      }
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(CoreUuidTest, LeadingBitsCarryTheMillisecond) {
  const std::int64_t before = now_ms();
  const std::string id = uuid_v7();
  const std::int64_t after = now_ms();
  const std::string hex = id.substr(0, 8) + id.substr(9, 4);
  const auto stamp = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16));
  // The generator may borrow from the next millisecond when one overflows.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after + 1);
}

}  // namespace
}  // namespace drovek
