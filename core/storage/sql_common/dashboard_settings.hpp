#pragma once
// The key/value settings store.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// key, value, updated_at of the key's row.
SqlStatement select_dashboard_settings_by_key(SqlDialect dialect, const std::string& key);
// Creates the key or overwrites its value, stamping `now` either way; the
// same upsert in both dialects.
SqlStatement upsert_dashboard_settings(SqlDialect dialect, const std::string& key, const std::string& value,
                                       std::int64_t now);

}  // namespace drovek::sql
