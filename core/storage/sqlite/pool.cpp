#include "core/storage/sqlite/pool.hpp"

#include <algorithm>
#include <thread>

namespace drovek::sqlite {

namespace {

// Order matters: the busy time-out is only set once WAL mode is, so a
// connection that meets another process switching the file to WAL fails here
// and is opened again rather than waiting with a half-configured handle.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

constexpr auto kFillRetryPause = std::chrono::milliseconds(50);

}  // namespace

Result<Connection> open_configured_connection(const std::string& path) {
  DROVEK_TRY_ASSIGN(Connection connection, Connection::open(path));
  for (const char* pragma : kPragmas) {
    DROVEK_TRY(connection.exec(pragma));
  }
  return connection;
}

Pool::Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Pool::~Pool() = default;

Result<std::unique_ptr<Pool::Lease::Entry>> Pool::open_entry() {
  auto connection = open_configured_connection(path_);
  if (!connection.ok()) return std::move(connection).error();
  auto entry = std::make_unique<Lease::Entry>();
  entry->connection = std::make_unique<Connection>(std::move(connection).value());
  entry->opened_at = entry->last_used = Clock::now();
  return entry;
}

Result<std::shared_ptr<Pool>> Pool::open(std::string path, PoolOptions options) {
  auto pool = std::make_shared<Pool>(std::move(path), options);
  const auto deadline = Clock::now() + options.checkout_timeout;
  // A connection that fails to open (the file is busy being switched to WAL
  // by another process, say) is dropped and tried again until the deadline.
  while (pool->idle_.size() < options.max_size) {
    auto entry = pool->open_entry();
    if (entry.ok()) {
      pool->idle_.push_back(std::move(entry).value());
      continue;
    }
    pool->last_error_ = entry.error().to_string();
    if (Clock::now() >= deadline) return CoreError::pool_timeout(pool->last_error_);
    std::this_thread::sleep_for(kFillRetryPause);
  }
  pool->open_count_ = options.max_size;
  return pool;
}

bool Pool::usable(const Lease::Entry& entry, Clock::time_point now) const {
  if (now - entry.opened_at >= options_.max_lifetime) return false;
  if (now - entry.last_used >= options_.idle_timeout) return false;
  // A connection left inside a transaction would run the next caller's
  // statements in someone else's transaction.
  return sqlite3_get_autocommit(entry.connection->raw()) != 0;
}

Result<Pool::Lease> Pool::checkout() {
  const auto deadline = Clock::now() + options_.checkout_timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    while (!idle_.empty()) {
      std::unique_ptr<Lease::Entry> entry = std::move(idle_.back());
      idle_.pop_back();
      if (usable(*entry, Clock::now())) {
        entry->last_used = Clock::now();
        return Lease(shared_from_this(), std::move(entry));
      }
      // Retired: close it outside the lock and open its replacement below.
      --open_count_;
      lock.unlock();
      entry.reset();
      lock.lock();
    }
    if (open_count_ < options_.max_size) {
      ++open_count_;
      lock.unlock();
      auto entry = open_entry();
      lock.lock();
      if (entry.ok()) return Lease(shared_from_this(), std::move(entry).value());
      --open_count_;
      last_error_ = entry.error().to_string();
    }
    const auto now = Clock::now();
    if (now >= deadline) return CoreError::pool_timeout(last_error_);
    // With every connection out, wait for one to come back; after a failed
    // open, pause before the next attempt.
    const bool all_out = open_count_ >= options_.max_size;
    available_.wait_until(lock, all_out ? deadline : std::min(deadline, now + kFillRetryPause));
  }
}

void Pool::give_back(std::unique_ptr<Lease::Entry> entry) {
  {
    std::lock_guard lock(mutex_);
    entry->last_used = Clock::now();
    idle_.push_back(std::move(entry));
  }
  available_.notify_one();
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Entry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)) {}

Pool::Lease::~Lease() {
  if (pool_ && entry_) pool_->give_back(std::move(entry_));
}

}  // namespace drovek::sqlite
