#pragma once
// Token buckets, one row per key. A bucket is read and written back whole
// under a lock that keeps every other taker of the key out in between: the
// write transaction on SQLite, the row lock on PostgreSQL. No statement
// removes one.
#include <cstdint>
#include <string>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

struct RateLimitRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;  // tokens per second
  std::int64_t last_refill = 0;
};

namespace rate_limit_fields {
namespace r = schema::rate_limits;
inline constexpr FieldBinding<RateLimitRow> kBindings[] = {
    bind_field<&RateLimitRow::key>(r::key),
    bind_field<&RateLimitRow::tokens>(r::tokens),
    bind_field<&RateLimitRow::max_tokens>(r::max_tokens),
    bind_field<&RateLimitRow::refill_rate>(r::refill_rate),
    bind_field<&RateLimitRow::last_refill>(r::last_refill),
};
}  // namespace rate_limit_fields

inline constexpr auto rate_limit_from_row = row_reader(schema::rate_limits::columns, rate_limit_fields::kBindings);

// key, tokens, max_tokens, refill_rate, last_refill of the bucket, its row
// locked for the transaction on PostgreSQL (waiting for another taker).
SqlStatement select_rate_limits_by_key(SqlDialect dialect, const std::string& key);
// A new bucket, or nothing when the key has one: takers racing for a new
// key all end up locking the one row the first of them made.
SqlStatement insert_rate_limits_if_absent(SqlDialect dialect, const RateLimitRow& row);
// Stores the bucket whole: REPLACE INTO on SQLite, an upsert assigning all
// five columns on PostgreSQL.
SqlStatement upsert_rate_limits(SqlDialect dialect, const RateLimitRow& row);

}  // namespace drovek::sql
