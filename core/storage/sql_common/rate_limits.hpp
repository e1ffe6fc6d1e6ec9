#pragma once
// Token buckets, one row per key. A bucket is read and written back whole
// under the operation's write lock; no statement removes one.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

struct RateLimitRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;  // tokens per second
  std::int64_t last_refill = 0;
};

// key, tokens, max_tokens, refill_rate, last_refill of the bucket.
SqlStatement select_rate_limits_by_key(SqlDialect dialect, const std::string& key);
// Stores the bucket whole: REPLACE INTO on SQLite, an upsert assigning all
// five columns on PostgreSQL.
SqlStatement upsert_rate_limits(SqlDialect dialect, const RateLimitRow& row);

}  // namespace drovek::sql
