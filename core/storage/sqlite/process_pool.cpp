#include "core/storage/sqlite/process_pool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/util/fork_gate.hpp"

namespace drovek::sqlite {

namespace {

constexpr const char* kJournalPragma = "PRAGMA journal_mode = WAL";
constexpr const char* kPragmas[] = {
    // A log that starts over is cut back to this length: just above its
    // length at kLogFramesCap, so a log kept within the cap keeps its file,
    // and one that a long reader let grow past it gives the excess back.
    "PRAGMA journal_size_limit = 16777216",
    "PRAGMA synchronous = NORMAL",
};

constexpr auto kFillRetryPause = std::chrono::milliseconds(50);
constexpr auto kCheckpointBackoffLimit = std::chrono::milliseconds(5000);

// Another connection holds the file locked; it lets go by itself.
bool is_transient(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The pages `db` has written to the log since it opened.
std::int64_t pages_written(sqlite3* db) {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  return current;
}

}  // namespace

Result<Connection> open_configured_connection(const std::string& path, bool* transient) {
  if (transient != nullptr) *transient = false;
  DROVEK_TRY_ASSIGN(Connection connection, Connection::open(path));
  // Order matters: the connection only waits for other writers once WAL mode
  // is set, so one that meets another process switching the file to WAL
  // fails here and is opened again rather than waiting half-configured.
  // This is also the first statement to read the file, and so the one that
  // finds it is no database at all.
  auto journal = connection.exec(kJournalPragma);
  if (!journal.ok()) {
    if (transient != nullptr) *transient = is_transient(sqlite3_errcode(connection.raw()));
    return CoreError::storage(fmt::format("unable to open database file {}: {}", path, journal.error().detail()));
  }
  connection.wait_for_other_writers();
  for (const char* pragma : kPragmas) {
    DROVEK_TRY(connection.exec(pragma));
  }
  return connection;
}

ProcessPool::ProcessPool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

ProcessPool::~ProcessPool() {
  // The thread is stopped outside the fork gate: it may be waiting there
  // for a fork, which would wait for this thread.
  const bool stopped = checkpointer_.stop([this] {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    checkpoint_due_.notify_one();
  });
  // A pool that never opened leaves the log alone.
  if (!stopped) return;
  const util::ForkGate::Pass pass;
  // A closing pool goes idle for good: what it wrote since the log was last
  // emptied is not left behind for processes that stay open.
  if (log_written_) {
    if (auto entry = take_for_checkpoint()) {
      static_cast<void>(entry->connection->truncate_log());
      idle_.push_back(std::move(entry));
    }
  }
  report_account();
}

void ProcessPool::account_for(Lease::Entry& entry, Clock::time_point back) {
  if (!entry.writer) return;
  account_.writer_busy += back - entry.last_used;
  if (account_.first_write == Clock::time_point{}) account_.first_write = entry.last_used;
  account_.last_write = back;
}

void ProcessPool::close_account(const Lease::Entry& entry) {
  account_.commits += entry.connection->commits();
  account_.pages += pages_written(entry.connection->raw());
}

void ProcessPool::report_account() {
  const char* target = std::getenv("DROVEK_STORAGE_STATS");
  if (target == nullptr || *target == '\0') return;
  for (const auto& entry : idle_) close_account(*entry);
  const auto seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
  const nlohmann::json line = {
      {"file", file_},
      {"writer_busy_seconds", seconds(account_.writer_busy)},
      {"writing_seconds", seconds(account_.last_write - account_.first_write)},
      {"commits", account_.commits},
      {"log_pages", account_.pages},
  };
  if (std::FILE* out = std::fopen(target, "a")) {
    std::fputs((line.dump() + "\n").c_str(), out);
    std::fclose(out);
  }
}

Result<std::unique_ptr<ProcessPool::Lease::Entry>> ProcessPool::open_entry(bool& transient) {
  auto connection = open_configured_connection(path_, &transient);
  if (!connection.ok()) return std::move(connection).error();
  auto entry = std::make_unique<Lease::Entry>();
  entry->connection = std::make_unique<Connection>(std::move(connection).value());
  // The connection never outlives the pool.
  entry->connection->hand_off_checkpoints([this] { return request_copy(); });
  entry->opened_at = entry->last_used = Clock::now();
  return entry;
}

Result<std::shared_ptr<ProcessPool>> ProcessPool::open(std::string path, PoolOptions options) {
  auto pool = std::make_shared<ProcessPool>(std::move(path), options);
  const util::ForkGate::Pass pass;
  const auto deadline = Clock::now() + options.checkout_timeout;
  // A connection that fails to open because the file is busy being switched
  // to WAL by another process is dropped and tried again until the deadline;
  // any other failure is the answer.
  while (pool->idle_.size() < options.max_size) {
    bool transient = false;
    auto entry = pool->open_entry(transient);
    if (entry.ok()) {
      const char* file = sqlite3_db_filename(entry.value()->connection->raw(), "main");
      if (file == nullptr || *file == '\0') {
        return CoreError::invalid_input(fmt::format(
            "'{}' names an in-memory or temporary database, which SQLite gives each connection of its own; "
            "a queue's connections must share one store: give it a file path",
            pool->path_));
      }
      pool->file_ = file;
      pool->idle_.push_back(std::move(entry).value());
      continue;
    }
    if (!transient) return std::move(entry).error();
    pool->last_error_ = entry.error().to_string();
    if (Clock::now() >= deadline) return CoreError::pool_timeout(pool->last_error_);
    std::this_thread::sleep_for(kFillRetryPause);
  }
  pool->open_count_ = options.max_size;
  pool->checkpointer_.start("drovek-sq-wal", [raw = pool.get()] { raw->keep_log_short(); });
  return pool;
}

bool ProcessPool::usable(const Lease::Entry& entry, Clock::time_point now) const {
  if (now - entry.opened_at >= options_.max_lifetime) return false;
  if (now - entry.last_used >= options_.idle_timeout) return false;
  // A connection left inside a transaction would run the next caller's
  // statements in someone else's transaction.
  return sqlite3_get_autocommit(entry.connection->raw()) != 0;
}

template <class Pick>
Result<ProcessPool::Lease> ProcessPool::checkout_with(Pick&& pick, bool as_writer) {
  util::ForkGate::Pass pass;
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + options_.checkout_timeout;
  while (true) {
    while (true) {
      const std::optional<std::size_t> index = pick();
      if (!index) break;
      std::unique_ptr<Lease::Entry> entry = std::move(idle_[*index]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(*index));
      if (usable(*entry, Clock::now())) {
        entry->last_used = Clock::now();
        if (as_writer && !entry->writer) {
          entry->writer = true;
          has_writer_ = true;
        }
        return Lease(std::move(pass), shared_from_this(), std::move(entry));
      }
      // Retired: close it outside the lock and open its replacement below.
      close_account(*entry);
      --open_count_;
      if (entry->writer) has_writer_ = false;
      lock.unlock();
      entry.reset();
      lock.lock();
    }
    // A writer is waited for while one exists; only a pool without one
    // opens a connection for it.
    const bool may_open = !as_writer || !has_writer_;
    if (may_open && open_count_ < options_.max_size) {
      ++open_count_;
      if (as_writer) has_writer_ = true;
      lock.unlock();
      bool transient = false;
      auto entry = open_entry(transient);
      lock.lock();
      if (entry.ok()) {
        entry.value()->writer = as_writer;
        return Lease(std::move(pass), shared_from_this(), std::move(entry).value());
      }
      --open_count_;
      if (as_writer) has_writer_ = false;
      if (!transient) return std::move(entry).error();
      last_error_ = entry.error().to_string();
    }
    const auto now = Clock::now();
    if (now >= deadline) return CoreError::pool_timeout(last_error_);
    // With every connection out (or the writer out), wait for one to come
    // back; after a failed open, pause before the next attempt.
    const bool all_out = open_count_ >= options_.max_size || !may_open;
    available_.wait_until(lock, all_out ? deadline : std::min(deadline, now + kFillRetryPause));
  }
}

Result<ProcessPool::Lease> ProcessPool::checkout() {
  return checkout_with(
      [&]() -> std::optional<std::size_t> {
        if (idle_.empty()) return std::nullopt;
        // The most recently returned connection that is not the writer; the
        // writer only when nothing else is idle and nothing more can open.
        for (std::size_t i = idle_.size(); i-- > 0;) {
          if (!idle_[i]->writer) return i;
        }
        if (open_count_ < options_.max_size) return std::nullopt;
        return idle_.size() - 1;
      },
      false);
}

Result<ProcessPool::Lease> ProcessPool::checkout_writer() {
  return checkout_with(
      [&]() -> std::optional<std::size_t> {
        for (std::size_t i = idle_.size(); i-- > 0;) {
          if (idle_[i]->writer) return i;
        }
        // Without a writer (it was retired), the most recent idle
        // connection becomes the writer.
        if (!has_writer_ && !idle_.empty()) return idle_.size() - 1;
        return std::nullopt;
      },
      true);
}

void ProcessPool::give_back(std::unique_ptr<Lease::Entry> entry) {
  bool wake_checkpointer = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    account_for(*entry, now);
    entry->last_used = now;
    const std::uint64_t commits = entry->connection->commits();
    if (commits != entry->commits_seen) {
      entry->commits_seen = commits;
      // The thread sleeps through a busy store on its own timer; it needs
      // waking only to start that timer, or for the entry it waits for.
      wake_checkpointer = !log_written_;
      log_written_ = true;
      last_commit_ = entry->last_used;
    }
    wake_checkpointer = wake_checkpointer || checkpointer_waits_;
    idle_.push_back(std::move(entry));
  }
  // Readers and writers wait on the same condition for different entries.
  available_.notify_all();
  if (wake_checkpointer) checkpoint_due_.notify_one();
}

std::unique_ptr<ProcessPool::Lease::Entry> ProcessPool::take_for_checkpoint() {
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->writer || !has_writer_) {
      std::unique_ptr<Lease::Entry> entry = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return entry;
    }
  }
  return nullptr;
}

bool ProcessPool::request_copy() {
  if (!checkpointer_.started_here()) return false;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    copy_due_ = true;
  }
  checkpoint_due_.notify_one();
  return true;
}

std::unique_ptr<ProcessPool::Lease::Entry> ProcessPool::take_for_copy() {
  std::optional<std::size_t> pick;
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (!idle_[i]->writer) {
      pick = i;
      break;
    }
    pick = i;
  }
  if (!pick) return nullptr;
  std::unique_ptr<Lease::Entry> entry = std::move(idle_[*pick]);
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(*pick));
  return entry;
}

void ProcessPool::keep_log_short() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (copy_due_) {
      // A copy that fails (the disk too full to take the pages) is tried
      // again by the next one due, or by the emptying once the store idles.
      const auto copied = on_borrowed(
          lock,
          [this] {
            std::unique_ptr<Lease::Entry> entry = take_for_copy();
            if (entry) copy_due_ = false;
            return entry;
          },
          &Connection::copy_log);
      if (!copied && !closing_) wait_for_an_entry(lock);
      continue;
    }
    if (!log_written_) {
      checkpoint_due_.wait(lock);
      continue;
    }
    const auto due = std::max(last_commit_ + options_.idle_checkpoint_after, checkpoint_retry_at_);
    if (Clock::now() < due) {
      checkpoint_due_.wait_until(lock, due);
      continue;
    }
    // Borrowing the writer, rather than checkpointing beside it, makes a
    // write that arrives meanwhile queue here for a moment instead of
    // meeting the checkpoint's lock inside SQLite.
    const auto emptied = on_borrowed(
        lock,
        [this] {
          std::unique_ptr<Lease::Entry> entry = take_for_checkpoint();
          // A commit meanwhile, on another connection, sets it again.
          if (entry) log_written_ = false;
          return entry;
        },
        &Connection::truncate_log);
    if (!emptied) {
      if (!closing_) wait_for_an_entry(lock);
    } else if (emptied->ok()) {
      checkpoint_backoff_ = {};
    } else {
      log_written_ = true;
      checkpoint_backoff_ =
          std::min(kCheckpointBackoffLimit, std::max(options_.idle_checkpoint_after, checkpoint_backoff_ * 2));
      checkpoint_retry_at_ = Clock::now() + checkpoint_backoff_;
    }
  }
}

void ProcessPool::wait_for_an_entry(std::unique_lock<std::mutex>& lock) {
  checkpointer_waits_ = true;
  checkpoint_due_.wait(lock);
  checkpointer_waits_ = false;
}

template <class Take>
std::optional<Status> ProcessPool::on_borrowed(std::unique_lock<std::mutex>& lock, Take&& take,
                                               Status (Connection::*work)()) {
  // The pass comes before the entry: a thread that waits at the gate for a
  // fork holds nothing that a thread inside, which the fork waits for, may
  // wait for in turn.
  lock.unlock();
  const util::ForkGate::Pass pass;
  lock.lock();
  if (closing_) return std::nullopt;
  std::unique_ptr<Lease::Entry> entry = take();
  if (!entry) return std::nullopt;
  entry->last_used = Clock::now();
  lock.unlock();
  const Status done = ((*entry->connection).*work)();
  lock.lock();
  account_for(*entry, Clock::now());
  idle_.push_back(std::move(entry));
  available_.notify_all();
  return done;
}

ProcessPool::Lease::Lease(util::ForkGate::Pass pass, std::shared_ptr<ProcessPool> pool, std::unique_ptr<Entry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)), pass_(std::move(pass)) {}

ProcessPool::Lease::~Lease() {
  if (pool_ && entry_) pool_->give_back(std::move(entry_));
}

}  // namespace drovek::sqlite
