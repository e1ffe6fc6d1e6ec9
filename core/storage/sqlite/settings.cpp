/*
 * Reads and writes one setting per call: each call checks a connection out of the backend's pool,
 * runs a single statement from the shared SQL builders in SQLite's dialect, and returns early if
 * the checkout fails.
 */
#include "core/storage/sqlite/settings.hpp"

#include "core/storage/sql_common/dashboard_settings.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/time.hpp"

namespace drovek {

Result<std::optional<std::string>> sqlite_get_setting(const SqliteBackend& backend, const std::string& key) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // The value is read from column 1, so the shared select must keep it second.
  return connection->query_one<std::string>(sql::select_dashboard_settings_by_key(sqlite::kDialect, key),
                                            [](const sqlite::Row& row) { return row.text(1); });
}

Status sqlite_set_setting(const SqliteBackend& backend, const std::string& key, const std::string& value) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(sql::upsert_dashboard_settings(sqlite::kDialect, key, value, now_ms())));
  return {};
}

}  // namespace drovek
