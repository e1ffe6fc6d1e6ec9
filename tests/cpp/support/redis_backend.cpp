/*
 * Sends raw commands over a connection taken from the backend and reports failures through gtest
 * expectations. Since those do not stop the test, each function also returns an empty value on
 * failure, which callers must be ready for. redis_scan pages through keys by calling redis_raw
 * repeatedly.
 */
#include "support/redis_backend.hpp"

#include <algorithm>

namespace drovek::testing {

redis::Reply redis_raw(const RedisBackend& backend, const redis::Command& command) {
  auto connection = redis_connection(backend);
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  if (!connection.ok()) return {};
  auto reply = (*connection)->command(command);
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  return reply.ok() ? std::move(reply).value() : redis::Reply{};
}

std::vector<redis::Reply> redis_raw_all(const RedisBackend& backend, const std::vector<redis::Command>& commands) {
  constexpr std::size_t kPipeline = 1'000;
  std::vector<redis::Reply> replies;
  if (commands.empty()) return replies;
  auto connection = redis_connection(backend);
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  if (!connection.ok()) return replies;
  replies.reserve(commands.size());
  for (std::size_t start = 0; start < commands.size(); start += kPipeline) {
    const auto first = commands.begin() + static_cast<std::ptrdiff_t>(start);
    // The last batch takes what is left: 2,500 commands go out as 1,000, 1,000 and 500.
    const std::vector<redis::Command> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kPipeline, commands.size() - start)));
    auto sent = (*connection)->pipeline(batch);
    EXPECT_TRUE(sent.ok()) << sent.error().to_string();
    // Replies gathered from earlier batches are dropped, so a caller sees a reply for the whole
    // list or none.
    if (!sent.ok()) return {};
    for (redis::Reply& reply : *sent) replies.push_back(std::move(reply));
  }
  return replies;
}

std::vector<std::string> redis_scan(const RedisBackend& backend, const std::string& pattern) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // SCAN starts at cursor 0 and is finished when it returns 0. A page may be empty before that, so
  // only the cursor ends the walk.
  do {
    const redis::Reply page = redis_raw(backend, {"SCAN", cursor, "MATCH", pattern, "COUNT", "10000"});
    // A good page is a cursor and a list of keys; the empty reply of a failed command ends the
    // loop here instead of repeating it.
    if (page.elements.size() != 2) break;
    cursor = page.elements[0].text;
    // SCAN may return a key more than once, and repeats are kept here.
    for (const redis::Reply& key : page.elements[1].elements) keys.push_back(key.text);
  } while (cursor != "0");
  return keys;
}

}  // namespace drovek::testing
