#pragma once
// Which queues are paused, global to the database file.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteBackend& backend);

}  // namespace drovek
