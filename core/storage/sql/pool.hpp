#pragma once
// Where the shared SQL logic gets its connections: a backend's pool lends
// one for the length of one step and takes it back when the lease ends, on
// success and on error alike. The hot writes ask for the writer, so that a
// pool which keeps one connection warm for them (SQLite) can hand that one
// out; a pool without one lends any.
#include <memory>
#include <utility>

#include "core/result.hpp"
#include "core/storage/sql/connection.hpp"

namespace drovek::sql {

enum class Use { Any, Writer };

class Lease {
 public:
  // What a pool puts behind a lease: the connection, returned when destroyed.
  class Holder {
   public:
    virtual ~Holder() = default;
    virtual Connection& connection() = 0;
  };

  explicit Lease(std::unique_ptr<Holder> holder) : holder_(std::move(holder)), connection_(&holder_->connection()) {}
  // A backend pool's own lease, whose `*` is the connection, held as one.
  template <class PoolLease>
  static Lease of(PoolLease lease) {
    return Lease(std::make_unique<Held<PoolLease>>(std::move(lease)));
  }

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_; }

 private:
  template <class PoolLease>
  class Held final : public Holder {
   public:
    explicit Held(PoolLease lease) : lease_(std::move(lease)) {}
    Connection& connection() override { return *lease_; }

   private:
    PoolLease lease_;
  };

  std::unique_ptr<Holder> holder_;
  Connection* connection_;
};

class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  // Never ask for the writer while this thread already holds a lease of
  // this pool: a pool with one writer could wait for itself.
  virtual Result<Lease> lease(Use use) = 0;
};

}  // namespace drovek::sql
