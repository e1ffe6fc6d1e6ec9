#include "core/storage/redis/connect.hpp"

#include <utility>

namespace drovek {

Result<RedisBackend> redis_connect_backend(const std::string& db_url, std::string prefix) {
  auto info = redis::parse_url(db_url);
  if (!info.ok()) return CoreError(ErrorKind::Config, "Redis connection error: " + info.error().detail());
  // A server that refuses or does not answer is no mistake in the
  // configuration: told as the pool tells a connection it cannot open.
  auto connection = redis::Connection::open(*info);
  if (!connection.ok()) {
    return CoreError::retold(connection.error(), ErrorKind::InvalidInput,
                             "Redis connection error: " + connection.error().detail());
  }
  auto pong = (*connection)->command({"PING"});
  if (!pong.ok()) {
    return CoreError::retold(pong.error(), ErrorKind::InvalidInput, "Redis ping failed: " + pong.error().detail());
  }
  return RedisBackend{std::move(prefix), redis::Pool::make(std::move(info).value(), std::move(connection).value())};
}

Result<redis::Pool::Lease> redis_connection(const RedisBackend& backend) { return backend.pool->checkout(); }

}  // namespace drovek
