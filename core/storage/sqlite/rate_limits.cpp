#include "core/storage/sqlite/rate_limits.hpp"

#include <cmath>

#include "core/storage/sql_common/rate_limits.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

sql::RateLimitRow bucket_from_row(const sqlite::Row& row) {
  return {row.text(0), row.real(1), row.real(2), row.real(3), row.int64(4)};
}

// fmin: a capacity or refill that is not a number must not poison the
// bucket; the other operand wins.
double refilled(const sql::RateLimitRow& bucket, std::int64_t now, double capacity, double refill_per_sec) {
  const std::int64_t elapsed = std::max<std::int64_t>(0, sat_sub(now, bucket.last_refill));
  const double available = bucket.tokens + static_cast<double>(elapsed) / 1000.0 * refill_per_sec;
  return std::fmin(available, capacity);
}

}  // namespace

Result<bool> sqlite_try_acquire_rate_limit(const SqliteBackend& backend, const std::string& key, double capacity,
                                           double refill_per_sec) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // The write lock from the read on: two takers never both spend the last
  // token.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto stored, connection->query_one<sql::RateLimitRow>(
                                       sql::select_rate_limits_by_key(sqlite::kDialect, key), bucket_from_row));
    // The stored capacity and rate are those of the call that created the
    // bucket; the arithmetic always uses the current call's.
    sql::RateLimitRow bucket = stored.value_or(sql::RateLimitRow{key, capacity, capacity, refill_per_sec, now});
    const double available = refilled(bucket, now, capacity, refill_per_sec);
    const bool allowed = available >= 1.0;
    bucket.tokens = allowed ? available - 1.0 : available;
    bucket.last_refill = now;
    DROVEK_TRY(connection->execute(sql::upsert_rate_limits(sqlite::kDialect, bucket)));
    return allowed;
  });
}

}  // namespace drovek
