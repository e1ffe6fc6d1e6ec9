#pragma once
// The connections of one Redis backend, kept open between operations so
// that an operation costs its round trips and not a connection set-up. A
// caller takes a connection for one operation and gives it back at the
// end; none free, a new one is opened, and past `kMaxIdle` a returned one
// is closed. A connection the server has closed (a restart, CLIENT KILL, an
// idle time-out) is noticed when it is taken, without a round trip, and
// replaced; one left broken by a failed exchange is never given back.
//
// A process forked from one that holds the pool shares its sockets: a
// child that wrote on them would mix its commands into the parent's
// replies. The child's first checkout therefore drops what the parent left
// idle and opens its own; should a thread of the parent have held the
// pool at the fork, the child never pools and opens a connection per
// operation instead.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/storage/redis/url.hpp"

namespace drovek::redis {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = delete;
    ~Lease();
    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
  };

  // The pool, holding `first` as its first idle connection.
  static std::shared_ptr<Pool> make(ConnectionInfo info, std::unique_ptr<Connection> first);

  // A connection of the pool, or a new one. A connection that cannot be
  // opened fails with InvalidInput "Redis connection error: {}", marked
  // store_unreachable when the server could not be reached.
  Result<Lease> checkout();
  // A connection to the pool's server that the pool does not keep, for a
  // caller that holds one for good: a subscribed connection serves nothing
  // else. Fails as `checkout` does.
  Result<std::unique_ptr<Connection>> open_unpooled() const;

  explicit Pool(ConnectionInfo info);

  // The server's proto-max-bulk-len once asked, 0 before
  // (redis/value_limits.hpp).
  std::atomic<std::uint64_t> bulk_length{0};

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const ConnectionInfo info_;
  // The process whose connections the pool holds.
  std::atomic<pid_t> owner_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace drovek::redis
