#pragma once
// Opening a Redis backend, and the connection an operation runs on.
#include <string>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/pool.hpp"

namespace drovek {

// Parses the URL, connects and sends PING, and keeps that connection as the
// pool's first. A URL that does not parse is a Config error, "Redis
// connection error: {}"; a connection that cannot be opened reads "Redis
// connection error: {}" and a failed PING "Redis ping failed: {}", both
// InvalidInput and marked unreachable as their cause is.
Result<RedisBackend> redis_connect_backend(const std::string& db_url,
                                           std::string prefix = std::string(kRedisKeyPrefix));

// A connection of the backend's pool for one operation.
Result<redis::Pool::Lease> redis_connection(const RedisBackend& backend);

}  // namespace drovek
