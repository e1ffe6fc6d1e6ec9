// Keyset pages of a time-scored sorted set on the real server: the member
// of the position still there, gone with others at its score, and gone
// with its score.
#include <gtest/gtest.h>

#include "core/storage/redis/score_page.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;
using Members = std::vector<std::string>;

TEST(RedisScorePage, PagesContinueAfterThePositionWhetherItsMemberStaysOrGoes) {
  DROVEK_OPEN_REDIS(backend);
  const std::string key = redis_key(backend, {"archived", "all"});
  // Reverse order: c@30, b@20, ab@20, a@20, z@10.
  redis_raw(backend, {"ZADD", key, "20", "a", "20", "ab", "20", "b", "30", "c", "10", "z"});
  const struct {
    const char* name;
    std::optional<PagePosition> after;
    std::int64_t limit;
    Members page;
  } cases[] = {
      {"from the top", std::nullopt, 2, {"c", "b"}},
      {"a limit of 0", std::nullopt, 0, {}},
      {"present member: its rank decides, not the score given", PagePosition{999, "b"}, 2, {"ab", "a"}},
      {"present member at the end", PagePosition{10, "z"}, 5, {}},
      // "abc" is gone: at its score "ab" (a prefix) and "a" sort before it.
      {"gone member, ties at its score first", PagePosition{20, "abc"}, 5, {"ab", "a", "z"}},
      {"gone member, the limit cut within the ties", PagePosition{20, "b0"}, 2, {"b", "ab"}},
      {"gone member whose score no longer occurs", PagePosition{25, "x"}, 2, {"b", "ab"}},
      {"gone member, limit 0", PagePosition{20, "abc"}, 0, {}},
  };
  auto connection = redis_connection(backend);
  ASSERT_TRUE(connection.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = redis::score_page_after(**connection, key, c.after, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(*page, c.page);
  }
}

}  // namespace
}  // namespace drovek
