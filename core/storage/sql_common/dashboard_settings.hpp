#pragma once
// The key/value settings store.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// key, value, updated_at of the key's row.
SqlStatement select_dashboard_settings_by_key(SqlDialect dialect, const std::string& key);
// key, value, updated_at of every row, whatever its key.
SqlStatement select_dashboard_settings_all(SqlDialect dialect);
// Creates the key or overwrites its value, stamping `now` either way; the
// same upsert in both dialects.
SqlStatement upsert_dashboard_settings(SqlDialect dialect, const std::string& key, const std::string& value,
                                       std::int64_t now);
// Creates the key only while it is absent: of two creators exactly one sees
// a row inserted.
SqlStatement insert_or_ignore_dashboard_settings(SqlDialect dialect, const std::string& key,
                                                 const std::string& value, std::int64_t now);
// Compare and set in one statement: writes only while the key holds
// `expected`; an absent key matches nothing.
SqlStatement update_dashboard_settings_if_value(SqlDialect dialect, const std::string& key,
                                                const std::string& expected, const std::string& value,
                                                std::int64_t now);
SqlStatement delete_dashboard_settings_by_key(SqlDialect dialect, const std::string& key);

}  // namespace drovek::sql
