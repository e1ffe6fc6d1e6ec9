#pragma once
// The Redis arm of the storage backend: the key prefix every key of the
// store starts with, and the pool of connections to the server, shared by
// every copy of the backend; the last copy closes it. Only this folder sees
// inside the pool, so holding a backend does not bring hiredis's headers
// along.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace drovek {

namespace redis {
class Pool;
}  // namespace redis

// What a queue's keys start with; the key builder adds no separator of its
// own before the first part, so a prefix ends in ":".
inline constexpr std::string_view kRedisKeyPrefix = "drovek:";

struct RedisBackend {
  std::string prefix;
  std::shared_ptr<redis::Pool> pool;
};

// The prefix followed by the parts joined with ":", each part escaped as a
// name (`redis::encode_name`, key_names.hpp), so that a part never adds
// levels of its own; an empty one leaves an empty level. The fixed parts
// hold nothing the escape touches and stand as they are.
std::string redis_key(const RedisBackend& backend, std::initializer_list<std::string_view> parts);

// The key of one record of a family that keeps fixed keys on the level of
// its records (archived, cb, dlq, periodic): a name equal to one of those
// is escaped further (`redis::encode_record_name`), so it never addresses
// them.
std::string redis_record_key(const RedisBackend& backend, std::string_view family, std::string_view name);

// A SCAN pattern matching every key that starts with the key of `parts`
// (and its ":"), its parts escaped as redis_key escapes them. The glob
// characters of the prefix and of the parts are escaped, so they match
// only themselves.
std::string redis_key_pattern(const RedisBackend& backend, std::initializer_list<std::string_view> parts);

}  // namespace drovek
