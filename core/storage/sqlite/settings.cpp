#include "core/storage/sqlite/settings.hpp"

#include "core/time.hpp"

namespace drovek {

namespace {

SqlStatement select_setting_by_key(const std::string& key) {
  return {"SELECT `dashboard_settings`.`key`, `dashboard_settings`.`value`, `dashboard_settings`.`updated_at` "
          "FROM `dashboard_settings` WHERE (`dashboard_settings`.`key` = ?) LIMIT ?",
          {key, std::int64_t{1}}};
}

SqlStatement upsert_setting(const std::string& key, const std::string& value, std::int64_t now) {
  return {"INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) "
          "ON CONFLICT (`key`) DO UPDATE SET `value` = excluded.`value`, `updated_at` = excluded.`updated_at`",
          {key, value, now}};
}

}  // namespace

Result<std::optional<std::string>> sqlite_get_setting(const SqliteBackend& backend, const std::string& key) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_one<std::string>(select_setting_by_key(key),
                                            [](const sqlite::Row& row) { return row.text(1); });
}

Status sqlite_set_setting(const SqliteBackend& backend, const std::string& key, const std::string& value) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(upsert_setting(key, value, now_ms())));
  return {};
}

}  // namespace drovek
