#include "core/storage/redis/pool.hpp"

#include <unistd.h>

#include <utility>

namespace drovek::redis {

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Pool::Lease::~Lease() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->give_back(std::move(connection_));
}

Pool::Pool(ConnectionInfo info) : info_(std::move(info)), owner_(getpid()) {}

std::shared_ptr<Pool> Pool::make(ConnectionInfo info, std::unique_ptr<Connection> first) {
  auto pool = std::make_shared<Pool>(std::move(info));
  pool->idle_.push_back(std::move(first));
  return pool;
}

Result<Pool::Lease> Pool::checkout() {
  std::unique_lock lock(mutex_, std::defer_lock);
  const pid_t pid = getpid();
  if (pid == owner_.load()) {
    lock.lock();
  } else if (lock.try_lock()) {
    // Closing the inherited connections in the child leaves the parent's
    // sockets open: each process holds a descriptor of its own.
    idle_.clear();
    owner_.store(pid);
  }
  if (lock.owns_lock()) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->closed_by_server()) return Lease(shared_from_this(), std::move(connection));
    }
    lock.unlock();
  }
  DROVEK_TRY_ASSIGN(auto opened, open_unpooled());
  // Without the pool's lock this process cannot pool: the connection is
  // closed after its one operation.
  const bool pooled = pid == owner_.load();
  return Lease(pooled ? shared_from_this() : nullptr, std::move(opened));
}

Result<std::unique_ptr<Connection>> Pool::open_unpooled() const {
  auto opened = Connection::open(info_);
  if (!opened.ok()) {
    return CoreError::retold(opened.error(), ErrorKind::InvalidInput, "Redis connection error: " + opened.error().detail());
  }
  return std::move(opened).value();
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // A connection opened before a fork is never pooled after it.
  if (connection->broken() || getpid() != owner_.load()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

}  // namespace drovek::redis
