#include "core/storage/redis/pool.hpp"

#include <utility>

namespace drovek::redis {

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Pool::Lease::~Lease() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->give_back(std::move(connection_));
}

Pool::Pool(ConnectionInfo info) : info_(std::move(info)) {}

std::shared_ptr<Pool> Pool::make(ConnectionInfo info, std::unique_ptr<Connection> first) {
  auto pool = std::make_shared<Pool>(std::move(info));
  pool->idle_.push_back(std::move(first));
  return pool;
}

Result<Pool::Lease> Pool::checkout() {
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->closed_by_server()) return Lease(shared_from_this(), std::move(connection));
    }
  }
  auto opened = Connection::open(info_);
  if (!opened.ok()) return CoreError::invalid_input("Redis connection error: " + opened.error().detail());
  return Lease(shared_from_this(), std::move(opened).value());
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  if (connection->broken()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

}  // namespace drovek::redis
