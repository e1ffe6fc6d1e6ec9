/*
 * Builds a ChangeWatch for a backend, trying two sources in turn. The first waits in poll for
 * inotify events on the write-ahead log; the second, used when that watch cannot be set up, sleeps
 * briefly and compares a version number with the last one seen. Both boil whatever happened since
 * the previous call down to one true or false, so a caller learns that something changed but not
 * how often. A false may come before the timeout is over, so callers are expected to wait in a
 * loop.
 */
#include "core/storage/sqlite/change_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include "core/storage/sqlite/pool.hpp"
#include "core/util/fork_gate.hpp"

namespace drovek {

namespace {

class LogFileWatch final : public ChangeWatch {
 public:
  explicit LogFileWatch(int fd) : fd_(fd) {}
  ~LogFileWatch() override { ::close(fd_); }
  LogFileWatch(const LogFileWatch&) = delete;
  LogFileWatch& operator=(const LogFileWatch&) = delete;

  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    // A signal cuts the wait short without an error: the caller gets false, as if the time had run
    // out, and can wait again.
    if (polled < 0) return errno == EINTR ? Result<bool>(false) : CoreError::storage("change watch: poll failed");
    if (polled == 0) return false;
    // Every event so far is one change: a commit writes several frames.
    std::array<char, 4096> events;
    // The loop ends when a read finds the queue empty, which works only because the descriptor was
    // opened with IN_NONBLOCK; a blocking one would hang here once drained. Events left unread
    // would make the next poll return at once.
    while (::read(fd_, events.data(), events.size()) > 0) {
    }
    return true;
  }

 private:
  int fd_;
};

const SqlStatement kDataVersion{"PRAGMA data_version", {}};

class DataVersionWatch final : public ChangeWatch {
 public:
  // Looks this often when it has no notification to wait for.
  static constexpr std::chrono::milliseconds kLookInterval{5};

  DataVersionWatch(sqlite::Connection connection, std::int64_t seen)
      : connection_(std::move(connection)), seen_(seen) {}

  // Looks once per call, however long the timeout: with 1000 ms it sleeps 5 ms, with 2 ms it
  // sleeps 2 ms. If the read fails, seen_ keeps its old value, so a change missed now is still
  // noticed by the next look that succeeds.
  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(std::min(timeout, kLookInterval));
    DROVEK_TRY_ASSIGN(const std::int64_t version, read(connection_));
    const bool moved = version != seen_;
    seen_ = version;
    return moved;
  }

  static Result<std::int64_t> read(sqlite::Connection& connection) {
    // Taken after the sleep in wait_for_change, so the pass is held for the query alone.
    const util::ForkGate::Pass pass;
    DROVEK_TRY_ASSIGN(auto version,
                      connection.query_one<std::int64_t>(kDataVersion, [](const sql::Row& row) { return row.int64(0); }));
    return version.value_or(0);
  }

 private:
  sqlite::Connection connection_;
  std::int64_t seen_;
};

// The write-ahead log's file name, as SQLite itself resolves the database's.
Result<std::string> log_file_of(sqlite::Pool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.checkout());
  const char* database = sqlite3_db_filename(connection->raw(), "main");
  // SQLite gives an empty name for in-memory and temporary databases, which have no log file to
  // watch.
  if (database == nullptr || *database == '\0') return CoreError::storage("change watch: the database has no file");
  return std::string(database) + "-wal";
}

// A null result means "use the other watch", not failure: the reason is dropped here and never
// reaches the caller. A log file that does not exist yet ends here too, as inotify can only watch
// an existing path.
std::unique_ptr<ChangeWatch> log_file_watch(sqlite::Pool& pool) {
  auto log_file = log_file_of(pool);
  if (!log_file.ok()) return nullptr;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, log_file->c_str(), IN_MODIFY) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LogFileWatch>(fd);
}

}  // namespace

Result<std::unique_ptr<ChangeWatch>> sqlite_watch_changes(const SqliteBackend& backend) {
  if (auto watch = log_file_watch(*backend.pool)) return watch;
  DROVEK_TRY_ASSIGN(sqlite::Connection connection, sqlite::Connection::open(backend.pool->path()));
  // Version numbers compare only within one connection, so the starting value is read on the very
  // connection the watch then keeps. A commit made between this read and the first wait is
  // therefore still reported.
  DROVEK_TRY_ASSIGN(const std::int64_t seen, DataVersionWatch::read(connection));
  return std::unique_ptr<ChangeWatch>(std::make_unique<DataVersionWatch>(std::move(connection), seen));
}

}  // namespace drovek
