#include "core/storage/redis/value_limits.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

// The server's answer to CONFIG GET proto-max-bulk-len, or the default when
// it gives none: a refusal is an answer too, a lost connection is not.
Result<std::uint64_t> bulk_length(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const redis::Reply reply, connection->exchange({"CONFIG", "GET", "proto-max-bulk-len"}));
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() < 2) return kRedisDefaultBulkLength;
  const redis::Reply& value = reply.elements[1];
  std::optional<std::int64_t> parsed;
  if (value.kind == redis::Reply::Kind::Integer) parsed = value.integer;
  if (value.kind == redis::Reply::Kind::Text) parsed = redis::parse_int64(value.text);
  if (!parsed || *parsed <= 0) return kRedisDefaultBulkLength;
  return static_cast<std::uint64_t>(*parsed);
}

}  // namespace

Result<ValueLimits> redis_value_limits(const RedisBackend& backend) {
  std::uint64_t known = backend.pool->bulk_length.load(std::memory_order_relaxed);
  if (known == 0) {
    DROVEK_TRY_ASSIGN(known, bulk_length(backend));
    backend.pool->bulk_length.store(known, std::memory_order_relaxed);
  }
  return redis_value_limits_for(known);
}

}  // namespace drovek
