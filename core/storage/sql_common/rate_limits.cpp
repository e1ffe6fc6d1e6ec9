#include "core/storage/sql_common/rate_limits.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {
namespace r = schema::rate_limits;
using schema::assign;
}  // namespace

SqlStatement select_rate_limits_by_key(SqlDialect dialect, const std::string& key) {
  return Select(r::table).columns(r::columns).where(eq(r::key, key)).limit(1).render(dialect);
}

SqlStatement upsert_rate_limits(SqlDialect dialect, const RateLimitRow& row) {
  InsertRow values;
  values.set(r::key, row.key)
      .set(r::tokens, row.tokens)
      .set(r::max_tokens, row.max_tokens)
      .set(r::refill_rate, row.refill_rate)
      .set(r::last_refill, row.last_refill);
  if (dialect == SqlDialect::Sqlite) return Insert::replace(r::table).row(std::move(values)).render(dialect);
  return Insert(r::table)
      .row(std::move(values))
      .on_conflict_do_update({r::key}, {assign(r::key, row.key), assign(r::tokens, row.tokens),
                                        assign(r::max_tokens, row.max_tokens),
                                        assign(r::refill_rate, row.refill_rate),
                                        assign(r::last_refill, row.last_refill)})
      .render(dialect);
}

}  // namespace drovek::sql
