#pragma once
// The connections of one process to one PostgreSQL schema (the queue's
// pool, pool.hpp, holds one per process). It opens connections on
// demand up to its size, hands each caller one of its own for the length of
// one operation, and sets the connection's search path to the schema at
// every checkout, so the backend's statements name tables without a schema
// and a connection whose path an earlier user changed is put right. Each
// new connection gets a bound on its lock waits (see `lock_timeout`).
//
// A connection is tested before it is handed out, without a round trip: one
// the server has ended has said so on its socket, and is replaced by a new
// one within the checkout time-out. One that comes back broken, or with a
// session the server refused a write for being read-only, is closed rather
// than kept (`Connection::reusable`), so the next use opens a new session.
// The search path goes out with the lease's first statement. A thread of the pool closes, every `housekeeping_every`,
// connections idle for longer than `idle_timeout` or older than
// `max_lifetime`, keeping one idle connection open.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/util/process_thread.hpp"

namespace drovek::postgres {

struct PoolOptions {
  std::uint32_t max_size = 10;
  // Also the time allowed for the first connection when the pool is built.
  std::chrono::milliseconds checkout_timeout{10'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds housekeeping_every{30'000};
  // The longest a statement waits for a lock that another session holds;
  // past it the statement fails with "canceling statement due to lock
  // timeout". Without a bound a caller waits for as long as the holder
  // likes, and a holder that never lets go (a forgotten open transaction, a
  // process hung inside one) stops every caller for good. Only lock waits
  // are bounded: a statement that merely runs long (a big purge, a
  // migration's DDL) is never cut. Our own transactions hold their locks
  // for one batch at most, far less than this, which is SQLite's busy wait,
  // so that a caller meets one bound on either store. A session that
  // already has a bound (from the URL's options, the role or the database)
  // keeps it.
  std::chrono::milliseconds lock_timeout{5'000};
};

class ProcessPool final : public std::enable_shared_from_this<ProcessPool> {
 public:
  // A checked-out connection; it goes back to the pool when the lease ends,
  // on success and on error alike.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = delete;
    ~Lease();
    Connection& operator*();
    Connection* operator->();

   private:
    friend class ProcessPool;
    struct Entry;
    Lease(std::shared_ptr<ProcessPool> pool, std::unique_ptr<Entry> entry);
    std::shared_ptr<ProcessPool> pool_;
    std::unique_ptr<Entry> entry_;
  };

  // Builds the pool for `url` (any connection string libpq accepts) and
  // opens its first connection. A size of 0 is refused before any
  // connection is made.
  static Result<std::shared_ptr<ProcessPool>> open(std::string url, std::string schema, PoolOptions options = {});

  // A connection whose search path is the schema. Fails with a pool error
  // when none is free (or can be made) within the checkout time-out; a
  // failure to set the search path fails the lease's first statement.
  Result<Lease> checkout();

  // In a process forked from this pool's, lets go of the idle connections,
  // closing this process's descriptors of their sockets without a word to
  // the server, whose sessions are the parent's. When a thread of the
  // parent held the pool at the fork, what it holds may be half changed:
  // it is left be.
  void let_go_in_child();

  ProcessPool(std::string url, std::string schema, PoolOptions options);
  ~ProcessPool();

 private:
  using Clock = std::chrono::steady_clock;
  Result<std::unique_ptr<Lease::Entry>> open_entry();
  bool usable(const Lease::Entry& entry, Clock::time_point now) const;
  // An idle, usable connection, or a new one while the pool is below its
  // size, waiting up to `deadline`; `lock` holds `mutex_` on entry and on
  // return.
  Result<std::unique_ptr<Lease::Entry>> take(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
  void give_back(std::unique_ptr<Lease::Entry> entry);
  void retire(std::unique_ptr<Lease::Entry> entry);
  // The body of the housekeeping thread.
  void keep_tidy();

  const std::string url_;
  const std::string schema_;
  const std::string set_search_path_;
  const std::string change_channel_;
  const std::string session_settings_;
  const PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Lease::Entry>> idle_;
  std::uint32_t open_count_ = 0;  // idle plus checked out plus being opened
  std::string last_error_;
  bool closing_ = false;
  std::condition_variable tidy_;
  util::ProcessThread housekeeper_;
};

struct ProcessPool::Lease::Entry {
  std::unique_ptr<Connection> connection;
  Clock::time_point opened_at;
  Clock::time_point last_used;
};

inline Connection& ProcessPool::Lease::operator*() { return *entry_->connection; }
inline Connection* ProcessPool::Lease::operator->() { return entry_->connection.get(); }

}  // namespace drovek::postgres
