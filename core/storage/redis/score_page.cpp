/*
 * Pages through a sorted set from the highest score down. A page starts after a position made of a
 * member and its score: the member's rank places it while it is in the set, and score and bytes
 * place it once it has gone. The walker chains such pages, turning the last member of each into
 * the next position, until its callback has enough or the set runs out.
 */
#include "core/storage/redis/score_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek::redis {

Result<std::vector<std::string>> score_page_after(Connection& connection, const std::string& key,
                                                  const std::optional<PagePosition>& after, std::int64_t limit) {
  // Needed because Redis takes a negative LIMIT count as no limit.
  if (limit < 1) return std::vector<std::string>{};
  const std::string count = std::to_string(limit);
  if (!after) {
    DROVEK_TRY_ASSIGN(const auto page,
                      connection.command({"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", count}));
    return texts(page);
  }
  DROVEK_TRY_ASSIGN(const auto rank, connection.command({"ZREVRANK", key, after->id}));
  if (!rank.is_nil()) {
    DROVEK_TRY_ASSIGN(const std::int64_t at, integer(rank));
    // ZREVRANGE includes both ends, so rank 4 with limit 3 reads ranks 5 to 7. The addition
    // saturates, so a huge limit cannot overflow.
    const std::string last = std::to_string(sat_add(at, limit));
    DROVEK_TRY_ASSIGN(const auto page, connection.command({"ZREVRANGE", key, std::to_string(at + 1), last}));
    return texts(page);
  }
  const std::string score = std::to_string(after->sort_key);
  DROVEK_TRY_ASSIGN(const auto tied_reply, connection.command({"ZRANGEBYSCORE", key, score, score}));
  DROVEK_TRY_ASSIGN(auto tied, texts(tied_reply));
  // Ascending bytes; std::string compares unsigned bytes, a prefix first.
  std::erase_if(tied, [&](const std::string& member) { return !(member < after->id); });
  // The server lists equal scores in ascending bytes; reversed, they match the descending order of
  // the other branches.
  std::reverse(tied.begin(), tied.end());
  if (static_cast<std::int64_t>(tied.size()) >= limit) {
    tied.resize(static_cast<std::size_t>(limit));
    return tied;
  }
  // With limit 5 and 2 tied members left, 3 more come from below. The bound excludes the score
  // itself, whose members are already dealt with.
  const std::string rest = std::to_string(limit - static_cast<std::int64_t>(tied.size()));
  DROVEK_TRY_ASSIGN(const auto lower_reply,
                    connection.command({"ZREVRANGEBYSCORE", key, exclusive_bound(score), "-inf", "LIMIT", "0", rest}));
  DROVEK_TRY_ASSIGN(const auto lower, texts(lower_reply));
  tied.insert(tied.end(), lower.begin(), lower.end());
  return tied;
}

std::int64_t score_position(const std::string& text) {
  // Integers are tried first because a double cannot hold every one above 2^53. Other text goes
  // through strtod and is cut towards zero: "2.9" gives 2, "1e+20" the maximum.
  if (const auto exact = parse_int64(text)) return *exact;
  const double value = std::strtod(text.c_str(), nullptr);
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the range.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

Status walk_score_pages(Connection& connection, const std::string& key, std::optional<PagePosition> after,
                        std::int64_t batch,
                        const std::function<Result<bool>(const std::vector<std::string>&)>& take) {
  for (;;) {
    DROVEK_TRY_ASSIGN(const auto ids, score_page_after(connection, key, after, batch));
    DROVEK_TRY_ASSIGN(const bool full, take(ids));
    // A short page means the set has ended. The batch must be at least 1, so that a page that is
    // not short has a last member to go on from.
    if (full || static_cast<std::int64_t>(ids.size()) < batch) return {};
    // The last member is where the next batch starts; its rank decides
    // while it is there, its score once it is gone.
    DROVEK_TRY_ASSIGN(const auto score_reply, connection.command({"ZSCORE", key, ids.back()}));
    DROVEK_TRY_ASSIGN(const auto score_text, optional_text(score_reply));
    // Gone in the meantime: nothing is left to place the next batch by.
    if (!score_text) return {};
    after = PagePosition{score_position(*score_text), ids.back()};
  }
}

}  // namespace drovek::redis
