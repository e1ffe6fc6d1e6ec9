#pragma once
// The SQLite change watch: "PRAGMA data_version" on a connection of its own,
// which never writes, so every commit of any other connection (the pool's,
// another process's) changes the number it reads. A read of it costs a few
// microseconds and no lock.
#include <memory>

#include "core/result.hpp"
#include "core/storage/change_watch.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::unique_ptr<ChangeWatch>> sqlite_watch_changes(const SqliteBackend& backend);

}  // namespace drovek
