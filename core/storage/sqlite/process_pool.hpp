#pragma once
// The connections of one process to one database file (the queue's pool,
// pool.hpp, holds one per process). It is filled to its maximum
// when opened, so the first operation never pays for opening a file, and it
// hands each caller a connection of its own for the length of one operation.
//
// One of its connections is the writer. SQLite lets one transaction write at
// a time anyway, and a connection forgets every page it had read as soon as
// another connection commits: writes spread over several connections each
// start cold and read their pages back from the file. The hot writes (claims,
// completions, enqueues) therefore queue for the writer, which keeps its pages
// from one write to the next; reads go to the other connections, and get the
// writer only when every other connection is out.
//
// The pool also keeps the file's write-ahead log short. A commit that finds
// the log long asks a thread of the pool to copy it back into the database
// file on an idle reading connection, so the copy's syncs never hold up the
// writer. Once the store has gone idle (no commit for
// `idle_checkpoint_after`), the same thread borrows the idle writer, copies
// the log and empties it: a log left full would keep its disk space for
// good, and on a small volume that space is what the next write needs.
//
// It also keeps account of what the writer costs: how long the writer
// connection was out, the commits and the pages written to the log. With
// DROVEK_STORAGE_STATS naming a file, a closing pool appends that account
// to it as one line of JSON; the benchmark reads it to show where the next
// bottleneck lies.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/util/fork_gate.hpp"
#include "core/util/process_thread.hpp"

namespace drovek::sqlite {

struct PoolOptions {
  std::uint32_t max_size = 8;
  // Also the time allowed to fill the pool when it is opened.
  std::chrono::milliseconds checkout_timeout{30'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};
  // How long after the last commit the store counts as idle and its log is
  // emptied. Short enough that an idle store gives its log's space back
  // within a moment; long enough that a steady trickle of writes does not
  // pay for a checkpoint with each one.
  std::chrono::milliseconds idle_checkpoint_after{200};
};

// Opens a connection to `path` and gives it the four pragmas every pooled
// connection carries. On failure, `transient` (when given) tells whether
// trying again may succeed: only while another process holds the file
// locked, as it does while switching a new file to WAL. Every other failure
// (a directory, a file that is not a database, a path that cannot be
// created) stays what it is.
Result<Connection> open_configured_connection(const std::string& path, bool* transient = nullptr);

class ProcessPool final : public std::enable_shared_from_this<ProcessPool> {
 public:
  // A checked-out connection; it goes back to the pool when the lease ends,
  // on success and on error alike. It holds a pass of the fork gate
  // (util/fork_gate.hpp) from checkout until the connection is back: a
  // fork waits until no connection of the process is out, so that a child
  // inherits every handle unused.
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
    Lease(util::ForkGate::Pass pass, std::shared_ptr<ProcessPool> pool, std::unique_ptr<Entry> entry);
    std::shared_ptr<ProcessPool> pool_;
    std::unique_ptr<Entry> entry_;
    // Goes first, once the connection is back: a lease that holds the last
    // reference to its pool closes it outside the gate, since the closing
    // waits for the pool's thread.
    util::ForkGate::Pass pass_;
  };

  // Fails at once with the first error that trying again cannot cure, and
  // refuses a database that is not a file: SQLite gives each connection an
  // in-memory or temporary database of its own, so the pool's connections
  // would not share one store.
  static Result<std::shared_ptr<ProcessPool>> open(std::string path, PoolOptions options = {});

  Result<Lease> checkout();
  // The writer connection, once the write before has given it back. Never
  // call it while this thread already holds the writer.
  Result<Lease> checkout_writer();

  const std::string& path() const { return path_; }

  ProcessPool(std::string path, PoolOptions options);
  ~ProcessPool();

 private:
  using Clock = std::chrono::steady_clock;
  Result<std::unique_ptr<Lease::Entry>> open_entry(bool& transient);
  bool usable(const Lease::Entry& entry, Clock::time_point now) const;
  // Checks out an idle entry chosen by `pick` (an index into `idle_`, or
  // none to wait; called with `mutex_` held), retiring unusable entries and
  // opening new ones while the pool is below its size. The lease's pass of
  // the fork gate is taken before the mutex.
  template <class Pick>
  Result<Lease> checkout_with(Pick&& pick, bool as_writer);
  void give_back(std::unique_ptr<Lease::Entry> entry);
  // The body of the checkpoint thread: waits for the store to go idle after
  // a commit, then empties the log through the idle writer.
  void keep_log_short();
  // Takes out the idle entry the checkpoint runs on (the writer, or any idle
  // connection while the pool has no writer); none while it is out.
  std::unique_ptr<Lease::Entry> take_for_checkpoint();
  // Takes out an idle entry to copy the log on: a reader, or the writer
  // when no reader is idle.
  std::unique_ptr<Lease::Entry> take_for_copy();
  // Waits, in the checkpoint thread, until a lease comes back.
  void wait_for_an_entry(std::unique_lock<std::mutex>& lock);
  // Takes an entry with `take` (none: nothing runs), inside the fork gate,
  // and runs `work` on it without the lock; then puts the entry back and
  // wakes whoever waits for one. None when no entry was taken, or the pool
  // began closing meanwhile.
  template <class Take>
  std::optional<Status> on_borrowed(std::unique_lock<std::mutex>& lock, Take&& take, Status (Connection::*work)());
  // A connection's commit found the log long: the copy is left to the
  // checkpoint thread. False when there is no such thread here.
  bool request_copy();
  // Adds the time the writer `entry` was out (until `back`) to the account.
  void account_for(Lease::Entry& entry, Clock::time_point back);
  // Adds the commits and pages of `entry`, about to close, to the account.
  void close_account(const Lease::Entry& entry);
  void report_account();

  const std::string path_;
  const PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Lease::Entry>> idle_;
  std::uint32_t open_count_ = 0;  // idle plus checked out plus being opened
  bool has_writer_ = false;       // an entry marked writer exists, idle or out
  std::string last_error_;
  // Committed since the log was last emptied, and when last.
  bool log_written_ = false;
  Clock::time_point last_commit_;
  // After a checkpoint that could not empty the log (a reader elsewhere
  // still inside it, a disk too full to take the pages), the next try waits
  // this long, doubling to a limit.
  std::chrono::milliseconds checkpoint_backoff_{0};
  Clock::time_point checkpoint_retry_at_;
  // The checkpoint thread waits on a condition of its own, woken only when
  // it has something to do, so that a lease given back costs it nothing.
  std::condition_variable checkpoint_due_;
  bool checkpointer_waits_ = false;  // for an entry to borrow
  bool copy_due_ = false;            // a commit asked for the log to be copied
  bool closing_ = false;
  util::ProcessThread checkpointer_;
  // The account (see the top of this file); closed connections' share.
  struct Account {
    Clock::duration writer_busy{};
    Clock::time_point first_write{};
    Clock::time_point last_write{};
    std::uint64_t commits = 0;
    std::int64_t pages = 0;
  } account_;
  std::string file_;  // the database file's full name
};

struct ProcessPool::Lease::Entry {
  std::unique_ptr<Connection> connection;
  bool writer = false;
  std::uint64_t commits_seen = 0;  // the connection's commit count when last given back
  Clock::time_point opened_at;
  Clock::time_point last_used;
};

inline Connection& ProcessPool::Lease::operator*() { return *entry_->connection; }
inline Connection* ProcessPool::Lease::operator->() { return entry_->connection.get(); }

}  // namespace drovek::sqlite
