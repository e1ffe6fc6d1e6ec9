#pragma once
// One page of a time-scored sorted set, newest first, after a keyset
// position: descending score, and for equal scores descending member bytes,
// which is the server's own reverse order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// At most `limit` members of the set under `key` strictly after `after`
// (from the top without one). While the position's member is still in the
// set its current rank decides, so a score that moved since does not skip
// or repeat members; once it is gone, its score and bytes do. Costs at most
// three reads whatever the depth; a gone member with many others at its
// score reads all of those.
Result<std::vector<std::string>> score_page_after(Connection& connection, const std::string& key,
                                                  const std::optional<PagePosition>& after, std::int64_t limit);

// Hands `take` the members after `after`, newest first, `batch` at a time,
// until it answers that its page is full or the set ends. A full batch that
// did not fill the page (records gone, others filtered out) reads on from
// its last member: a short page would tell the caller that the set ended.
Status walk_score_pages(Connection& connection, const std::string& key, std::optional<PagePosition> after,
                        std::int64_t batch,
                        const std::function<Result<bool>(const std::vector<std::string>&)>& take);

// A score as the server writes it back, as a position: an integer as it
// is, anything else read as a float and held to the signed 64-bit range
// (0 when it is no number).
std::int64_t score_position(const std::string& text);

}  // namespace drovek::redis
