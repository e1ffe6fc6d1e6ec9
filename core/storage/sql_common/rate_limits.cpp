/*
 * Builds the statements that create, lock and store a token bucket. The select and the later
 * upsert belong in one transaction, since a PostgreSQL row lock ends with it.
 */
#include "core/storage/sql_common/rate_limits.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace r = schema::rate_limits;

// Sets every field of the row: a REPLACE drops the old row, so a column left out would not keep
// its value.
InsertRow bucket_row(const RateLimitRow& row) {
  InsertRow values;
  values.set(r::key, row.key)
      .set(r::tokens, row.tokens)
      .set(r::max_tokens, row.max_tokens)
      .set(r::refill_rate, row.refill_rate)
      .set(r::last_refill, row.last_refill);
  return values;
}

}  // namespace

SqlStatement select_rate_limits_by_key(SqlDialect dialect, const std::string& key) {
  return Select(r::table).columns(r::columns).where(eq(r::key, key)).limit(1).for_update().render(dialect);
}

// On conflict the stored tokens stay, so the caller has to read the bucket afterwards.
SqlStatement insert_rate_limits_if_absent(SqlDialect dialect, const RateLimitRow& row) {
  return Insert(r::table).row(bucket_row(row)).on_conflict_do_nothing({r::key}).render(dialect);
}

SqlStatement upsert_rate_limits(SqlDialect dialect, const RateLimitRow& row) {
  return upsert_whole_row(dialect, r::table, {r::key}, bucket_row(row));
}

}  // namespace drovek::sql
