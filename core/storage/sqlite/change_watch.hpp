#pragma once
// The SQLite change watch. Every commit appends to the write-ahead log, so
// a change notification on the log file (inotify) tells of each commit as it
// happens, without costing an idle worker anything. Where the notification
// cannot be had, "PRAGMA data_version" on a connection of the watch's own,
// which never writes, is read every few milliseconds instead: every commit
// of any other connection changes the number it reads.
#include <memory>

#include "core/result.hpp"
#include "core/storage/change_watch.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::unique_ptr<ChangeWatch>> sqlite_watch_changes(const SqliteBackend& backend);

}  // namespace drovek
