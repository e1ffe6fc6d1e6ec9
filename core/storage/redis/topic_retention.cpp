#include "core/storage/redis/topic_retention.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

Result<std::uint64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t /*now*/,
                                                 std::int64_t /*batch*/) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HLEN", redis_key(backend, {"topics"})}));
  DROVEK_TRY_ASSIGN(const std::int64_t declared, redis::integer(reply));
  if (declared == 0) return std::uint64_t{0};
  return CoreError::storage("purge_topic_messages is not available on the redis backend yet");
}

}  // namespace drovek
