/*
 * Builds the statements of the key/value settings table, one function per operation, each
 * returning a rendered statement without running it. The two creating statements share setting_row
 * and differ only in what happens when the key already exists. The clock is the caller's: every
 * write takes `now` as an argument.
 */
#include "core/storage/sql_common/dashboard_settings.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {
namespace d = schema::dashboard_settings;

InsertRow setting_row(const std::string& key, const std::string& value, std::int64_t now) {
  return InsertRow().set(d::key, key).set(d::value, value).set(d::updated_at, now);
}
}  // namespace

SqlStatement select_dashboard_settings_by_key(SqlDialect dialect, const std::string& key) {
  return Select(d::table).columns(d::columns).where(eq(d::key, key)).limit(1).render(dialect);
}

// No ORDER BY, so callers must not rely on the order of the rows.
SqlStatement select_dashboard_settings_all(SqlDialect dialect) {
  return Select(d::table).columns(d::columns).render(dialect);
}

SqlStatement upsert_dashboard_settings(SqlDialect dialect, const std::string& key, const std::string& value,
                                       std::int64_t now) {
  return Insert(d::table)
      .row(setting_row(key, value, now))
      .on_conflict_do_update({d::key}, {schema::assign(d::value, value), schema::assign(d::updated_at, now)})
      .render(dialect);
}

SqlStatement insert_or_ignore_dashboard_settings(SqlDialect dialect, const std::string& key,
                                                 const std::string& value, std::int64_t now) {
  // On a conflict the stored value and its updated_at both stay as they were.
  return Insert(d::table).row(setting_row(key, value, now)).on_conflict_do_nothing().render(dialect);
}

// The two conditions are joined with AND. If the key holds "a" and `expected` is "b", no row is
// updated, so the affected-row count tells whether the swap took place.
SqlStatement update_dashboard_settings_if_value(SqlDialect dialect, const std::string& key,
                                                const std::string& expected, const std::string& value,
                                                std::int64_t now) {
  return Update(d::table)
      .set(schema::assign(d::value, value))
      .set(schema::assign(d::updated_at, now))
      .where(eq(d::key, key))
      .where(eq(d::value, expected))
      .render(dialect)
      .value();
}

// An absent key deletes no rows and is not an error.
SqlStatement delete_dashboard_settings_by_key(SqlDialect dialect, const std::string& key) {
  return Delete(d::table).where(eq(d::key, key)).render(dialect);
}

}  // namespace drovek::sql
