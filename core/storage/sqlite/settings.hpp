#pragma once
// The key/value settings store, global to the database file.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::optional<std::string>> sqlite_get_setting(const SqliteBackend& backend, const std::string& key);
// Creates the key or overwrites it, stamping the time of the write.
Status sqlite_set_setting(const SqliteBackend& backend, const std::string& key, const std::string& value);

}  // namespace drovek
