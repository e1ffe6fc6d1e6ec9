#include "core/storage/sql_common/dashboard_settings.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {
namespace d = schema::dashboard_settings;
}  // namespace

SqlStatement select_dashboard_settings_by_key(SqlDialect dialect, const std::string& key) {
  return Select(d::table).columns(d::columns).where(eq(d::key, key)).limit(1).render(dialect);
}

SqlStatement upsert_dashboard_settings(SqlDialect dialect, const std::string& key, const std::string& value,
                                       std::int64_t now) {
  return Insert(d::table)
      .row(InsertRow().set(d::key, key).set(d::value, value).set(d::updated_at, now))
      .on_conflict_do_update({d::key}, {schema::assign(d::value, value), schema::assign(d::updated_at, now)})
      .render(dialect);
}

}  // namespace drovek::sql
