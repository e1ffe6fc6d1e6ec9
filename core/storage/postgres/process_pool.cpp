#include "core/storage/postgres/process_pool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/storage/postgres/change_channel.hpp"
#include "core/storage/schema/statement_writer.hpp"

namespace drovek::postgres {

namespace {

// Between two failed attempts to connect while the pool waits for one.
constexpr auto kConnectRetryPause = std::chrono::milliseconds(100);

// What every new connection is set to before its first use, in one round
// trip. A lock_timeout of 0 is PostgreSQL's "no bound".
std::string session_settings(std::chrono::milliseconds lock_timeout) {
  return fmt::format(
      "SET TIME ZONE 'UTC'; SET client_encoding TO 'UTF8'; "
      "SELECT set_config('lock_timeout', '{}ms', false) WHERE current_setting('lock_timeout') = '0'",
      lock_timeout.count());
}

}  // namespace

ProcessPool::ProcessPool(std::string url, std::string schema, PoolOptions options)
    : url_(std::move(url)),
      schema_(std::move(schema)),
      set_search_path_("SET search_path TO " + schema::quote_identifier(SqlDialect::Postgres, schema_)),
      change_channel_(postgres::change_channel(schema_)),
      session_settings_(session_settings(options.lock_timeout)),
      options_(options) {}

ProcessPool::~ProcessPool() {
  housekeeper_.stop([this] {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    tidy_.notify_one();
  });
}

Result<std::shared_ptr<ProcessPool>> ProcessPool::open(std::string url, std::string schema, PoolOptions options) {
  if (options.max_size == 0) return CoreError::pool_timeout("max_size must be positive");
  auto pool = std::make_shared<ProcessPool>(std::move(url), std::move(schema), options);
  // The first connection, tried once now, so that a wrong address or a
  // server that is down or refuses shows at once rather than after the
  // wait a checkout allows; kept as the pool's idle one.
  DROVEK_TRY_ASSIGN(auto first, pool->open_entry());
  {
    const std::lock_guard lock(pool->mutex_);
    ++pool->open_count_;
    pool->idle_.push_back(std::move(first));
  }
  pool->housekeeper_.start("drovek-pg-pool", [raw = pool.get()] { raw->keep_tidy(); });
  return pool;
}

Result<std::unique_ptr<ProcessPool::Lease::Entry>> ProcessPool::open_entry() {
  DROVEK_TRY_ASSIGN(Connection connection, Connection::connect(url_));
  DROVEK_TRY(connection.exec(session_settings_));
  connection.set_change_channel(change_channel_);
  auto entry = std::make_unique<Lease::Entry>();
  entry->connection = std::make_unique<Connection>(std::move(connection));
  entry->opened_at = entry->last_used = Clock::now();
  return entry;
}

bool ProcessPool::usable(const Lease::Entry& entry, Clock::time_point now) const {
  if (now - entry.opened_at >= options_.max_lifetime) return false;
  if (!entry.connection->reusable()) return false;
  // A connection left inside a transaction would run the next caller's
  // statements in someone else's transaction.
  return !entry.connection->in_transaction();
}

Result<std::unique_ptr<ProcessPool::Lease::Entry>> ProcessPool::take(std::unique_lock<std::mutex>& lock,
                                                       Clock::time_point deadline) {
  while (true) {
    while (!idle_.empty()) {
      std::unique_ptr<Lease::Entry> entry = std::move(idle_.back());
      idle_.pop_back();
      if (usable(*entry, Clock::now())) return entry;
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
      if (entry.ok()) return std::move(entry).value();
      --open_count_;
      last_error_ = entry.error().detail();
      if (Clock::now() >= deadline) return CoreError::pool_timeout(last_error_);
      available_.wait_until(lock, std::min(deadline, Clock::now() + kConnectRetryPause));
      continue;
    }
    if (Clock::now() >= deadline) return CoreError::pool_timeout(last_error_);
    available_.wait_until(lock, deadline);
  }
}

Result<ProcessPool::Lease> ProcessPool::checkout() {
  const auto deadline = Clock::now() + options_.checkout_timeout;
  while (true) {
    std::unique_ptr<Lease::Entry> entry;
    {
      std::unique_lock lock(mutex_);
      DROVEK_TRY_ASSIGN(entry, take(lock, deadline));
    }
    entry->last_used = Clock::now();
    // The server dropped the connection (a restart, an administrator, an
    // idle limit): it makes way for a new one.
    if (!entry->connection->alive()) {
      retire(std::move(entry));
      continue;
    }
    // Set at every checkout, whatever an earlier user did to it; it travels
    // with the lease's first statement, so it costs no round trip of its own.
    entry->connection->send_first(set_search_path_);
    return Lease(shared_from_this(), std::move(entry));
  }
}

void ProcessPool::let_go_in_child() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  idle_.clear();
}

void ProcessPool::give_back(std::unique_ptr<Lease::Entry> entry) {
  // A connection that broke, whose session the server keeps read-only, or
  // that a failure left inside a transaction, goes; its replacement is
  // opened when one is next wanted. One that goes needs no rollback: closing
  // it ends its transaction.
  if (entry->connection->in_transaction() && entry->connection->reusable()) {
    static_cast<void>(entry->connection->control("ROLLBACK"));
  }
  if (!usable(*entry, Clock::now())) {
    retire(std::move(entry));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    entry->last_used = Clock::now();
    idle_.push_back(std::move(entry));
  }
  available_.notify_one();
}

void ProcessPool::retire(std::unique_ptr<Lease::Entry> entry) {
  entry.reset();
  {
    std::lock_guard lock(mutex_);
    --open_count_;
  }
  available_.notify_one();
}

void ProcessPool::keep_tidy() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    tidy_.wait_for(lock, options_.housekeeping_every);
    if (closing_) break;
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Lease::Entry>> closing;
    // Oldest use first; the most recently used connection stays open.
    for (std::size_t i = 0; i + 1 < idle_.size();) {
      const Lease::Entry& entry = *idle_[i];
      if (now - entry.last_used >= options_.idle_timeout || now - entry.opened_at >= options_.max_lifetime) {
        closing.push_back(std::move(idle_[i]));
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        --open_count_;
      } else {
        ++i;
      }
    }
    if (closing.empty()) continue;
    lock.unlock();
    closing.clear();
    lock.lock();
    available_.notify_all();
  }
}

ProcessPool::Lease::Lease(std::shared_ptr<ProcessPool> pool, std::unique_ptr<Entry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)) {}

ProcessPool::Lease::~Lease() {
  if (pool_ && entry_) pool_->give_back(std::move(entry_));
}

}  // namespace drovek::postgres
