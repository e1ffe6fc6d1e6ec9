/*
 * Keeps shared settings, token buckets, breaker records, paused queues and named locks as database
 * rows, so that processes using one store see the same state. A call leases a connection, or lets
 * execute_once work from the pool, and builds its SQL for the dialect in use. Conditional writes
 * put their condition in the statement and read the outcome from the count of changed rows, which
 * avoids a separate check beforehand. The rate limiter is the exception: it has to read, compute
 * and write back, so it runs in a write transaction.
 */
#include "core/storage/sql_ops/coordination.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/storage/sql_common/circuit_breakers.hpp"
#include "core/storage/sql_common/dashboard_settings.hpp"
#include "core/storage/sql_common/distributed_locks.hpp"
#include "core/storage/sql_common/distributed_locks_reap.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sql_common/rate_limits.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// fmin: a capacity or refill that is not a number must not poison the
// bucket; the other operand wins.
double refilled(const sql::RateLimitRow& bucket, std::int64_t now, double capacity, double refill_per_sec) {
  // Clamped at zero because `now` can lie before last_refill when another taker's clock runs
  // ahead; a negative span would take tokens away from the bucket.
  const std::int64_t elapsed = std::max<std::int64_t>(0, sat_sub(now, bucket.last_refill));
  // Elapsed time is in milliseconds, the rate per second. With 2 tokens left, 1500 ms gone and a
  // rate of 2, this gives 2 + 1.5 * 2 = 5, which a capacity of 4 then cuts to 4.
  const double available = bucket.tokens + static_cast<double>(elapsed) / 1000.0 * refill_per_sec;
  return std::fmin(available, capacity);
}

}  // namespace

Result<std::optional<std::string>> get_setting(sql::ConnectionPool& pool, const std::string& key) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // An unset key yields an empty optional, not an error, so callers can tell it from a key that
  // holds an empty value.
  return connection->query_one<std::string>(sql::select_dashboard_settings_by_key(connection->dialect(), key),
                                            [](const sql::Row& row) { return row.text(1); });
}

Status set_setting(sql::ConnectionPool& pool, const std::string& key, const std::string& value) {
  const std::int64_t now = now_ms();
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_dashboard_settings(d, key, value, now); }));
  return {};
}

Result<bool> set_setting_if(sql::ConnectionPool& pool, const std::string& key,
                            const std::optional<std::string>& expected, const std::string& value) {
  const std::int64_t now = now_ms();
  // The condition sits inside the statement. A key that holds another value, or that already
  // exists when none was expected, changes no row, and the caller sees false instead of an error.
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return expected ? sql::update_dashboard_settings_if_value(d, key, *expected, value, now)
                                      : sql::insert_or_ignore_dashboard_settings(d, key, value, now);
                    }));
  return changed > 0;
}

Result<bool> delete_setting(sql::ConnectionPool& pool, const std::string& key) {
  DROVEK_TRY_ASSIGN(const std::int64_t deleted,
                    execute_once(pool, [&](SqlDialect d) { return sql::delete_dashboard_settings_by_key(d, key); }));
  return deleted > 0;
}

Result<std::map<std::string, std::string>> list_settings(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  using Setting = std::pair<std::string, std::string>;
  DROVEK_TRY_ASSIGN(auto pairs, connection->query_all<Setting>(
                                    sql::select_dashboard_settings_all(connection->dialect()),
                                    [](const sql::Row& row) { return Setting{row.text(0), row.text(1)}; }));
  // The map orders the settings by key, whatever order the rows came in; the move iterators let
  // the strings be moved out of `pairs`, which is not used again.
  return std::map<std::string, std::string>(std::make_move_iterator(pairs.begin()),
                                            std::make_move_iterator(pairs.end()));
}

Result<bool> try_acquire_rate_limit(sql::ConnectionPool& pool, const std::string& key, double capacity,
                                    double refill_per_sec) {
  // Read before the transaction starts, so another taker may store a later last_refill while this
  // one waits for the lock. The clamp in refilled and the max below both allow for that.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  const auto read_locked = [&] {
    return connection->query_one<sql::RateLimitRow>(sql::select_rate_limits_by_key(dialect, key),
                                                    sql::rate_limit_from_row);
  };
  // Locked from the read on (the write transaction on SQLite, the row on
  // PostgreSQL): two takers never both spend the last token.
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto stored, read_locked());
    if (!stored) {
      // A new key starts full. The stored capacity and rate stay those of
      // the call that created the bucket; the arithmetic always uses the
      // current call's. There must be a row before PostgreSQL can lock one.
      DROVEK_TRY(connection->execute(
          sql::insert_rate_limits_if_absent(dialect, sql::RateLimitRow{key, capacity, capacity, refill_per_sec, now})));
      // Read again instead of using the values just inserted: another taker may have created the
      // bucket first, in which case the insert did nothing and that taker's row, perhaps already
      // drawn on, is the one that counts.
      DROVEK_TRY_ASSIGN(stored, read_locked());
      if (!stored) return CoreError::storage(fmt::format("rate limit bucket '{}' vanished as it was made", key));
    }
    // Only the token count and the refill instant are changed below; the other fields go back as
    // they were read.
    sql::RateLimitRow bucket = std::move(*stored);
    // With 0.5 tokens stored and a rate of 2 per second, 250 ms later there is 1.0: allowed, 0
    // left. After 125 ms there is 0.75: refused. A capacity below 1 never allows anything.
    const double available = refilled(bucket, now, capacity, refill_per_sec);
    const bool allowed = available >= 1.0;
    // A refusal stores the fraction gained so far. As last_refill moves on too, dropping it would
    // keep a caller that retries quickly from ever reaching a whole token.
    bucket.tokens = allowed ? available - 1.0 : available;
    bucket.last_refill = std::max(bucket.last_refill, now);
    DROVEK_TRY(connection->execute(sql::upsert_rate_limits(dialect, bucket)));
    return allowed;
  });
}

Result<std::optional<CircuitBreakerState>> load_circuit_breaker(sql::ConnectionPool& pool,
                                                                const std::string& task_name) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // A task with no stored record gives an empty optional; what that means for the breaker is left
  // to the caller.
  return connection->query_one<CircuitBreakerState>(
      sql::select_circuit_breakers_by_task(connection->dialect(), task_name), sql::breaker_from_row);
}

Result<std::vector<CircuitBreakerState>> list_circuit_breakers(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<CircuitBreakerState>(sql::select_circuit_breakers_all(connection->dialect()),
                                                    sql::breaker_from_row);
}

Status store_circuit_breaker(sql::ConnectionPool& pool, const CircuitBreakerState& state) {
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_circuit_breakers(d, state); }));
  return {};
}

Status pause_queue(sql::ConnectionPool& pool, const std::string& queue_name) {
  const std::int64_t now = now_ms();
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_queue_state_paused(d, queue_name, now); }));
  return {};
}

Status resume_queue(sql::ConnectionPool& pool, const std::string& queue_name) {
  // Resuming deletes the queue's row instead of marking it. The deleted count is dropped, so a
  // queue that was not paused also reports success.
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::delete_queue_state_by_name(d, queue_name); }));
  return {};
}

Result<std::vector<std::string>> list_paused_queues(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_texts(sql::select_queue_state_paused(connection->dialect()));
}

Result<bool> extend_lock(sql::ConnectionPool& pool, const std::string& lock_name, const std::string& owner_id,
                         std::int64_t ttl_ms) {
  // Counted from now, not from the old expiry: a lock due at 10000, extended at 8000 by 5000, ends
  // at 13000, and extended by 1000 it ends earlier than before, at 9000.
  const std::int64_t expires_at = sat_add(now_ms(), ttl_ms);
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_distributed_locks_extend(d, lock_name, owner_id, expires_at);
                    }));
  return changed > 0;
}

Result<bool> release_lock(sql::ConnectionPool& pool, const std::string& lock_name, const std::string& owner_id) {
  // The owner is part of the delete, so a lock that has since passed to someone else stays, and
  // the caller gets false just as for a missing one.
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::delete_distributed_locks_by_owner(d, lock_name, owner_id);
                    }));
  return changed > 0;
}

Result<std::optional<LockInfo>> get_lock_info(sql::ConnectionPool& pool, const std::string& lock_name) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_one<LockInfo>(
      sql::select_distributed_locks_by_name(connection->dialect(), lock_name),
      [](const sql::Row& row) { return LockInfo{row.text(0), row.text(1), row.int64(2), row.int64(3)}; });
}

Result<std::uint64_t> reap_expired_locks(sql::ConnectionPool& pool, std::int64_t now) {
  // Expiry is judged by the caller's `now`, while extend_lock reads the clock itself.
  DROVEK_TRY_ASSIGN(const std::int64_t deleted,
                    execute_once(pool, [&](SqlDialect d) { return sql::delete_distributed_locks_expired(d, now); }));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace drovek::sql_ops
