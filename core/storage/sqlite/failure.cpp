#include "core/storage/sqlite/failure.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace drovek::sqlite {

namespace {

struct Refusal {
  std::string path;
  int cause;
};

// The first file of the database on `db` that exists and that this process
// may not write, or, when all of them may be written, their directory
// (where SQLite makes the -wal and -journal files) when it may not be.
// Found by asking the system, since SQLite does not keep the system's error
// of every write it fails (for a write to an immutable file it keeps 0).
std::optional<Refusal> refusing_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  const std::string database(name);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = database + suffix;
    if (access(path.c_str(), F_OK) != 0) continue;
    if (access(path.c_str(), W_OK) != 0) return Refusal{path, errno};
  }
  const auto slash = database.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : database.substr(0, slash);
  if (access(directory.c_str(), W_OK) != 0) return Refusal{directory, errno};
  return std::nullopt;
}

// Whether the system error `cause` says why a write failed. SQLite reads
// the process's errno some calls after the failure, so that another value
// may stand there by then (a missing file that it probed meanwhile, say).
bool reason_for_a_write(int cause) {
  switch (cause) {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EPERM:
    case EACCES: return true;
    default: return false;
  }
}

}  // namespace

std::string system_reason(sqlite3* db, int code) {
  const int primary = code & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR && primary != SQLITE_READONLY) return {};
  // Read only after a failure that sets it: it outlives the failure it
  // came with, and a read-only database sets none.
  const int cause = primary == SQLITE_READONLY ? 0 : sqlite3_system_errno(db);
  if (cause == EMFILE || cause == ENFILE) return fmt::format(": {}", std::strerror(cause));
  // An open that fails reads no further: SQLite tries the file again
  // read-only, and its errno is that of the second try.
  if (primary == SQLITE_CANTOPEN) return {};
  if (const auto refusal = refusing_file(db)) {
    return fmt::format(": the file {} refuses writes: {}", refusal->path, std::strerror(refusal->cause));
  }
  if (reason_for_a_write(cause)) return fmt::format(": {}", std::strerror(cause));
  return {};
}

std::string describe_failure(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return fmt::format("{} (code {}){}", sqlite3_errmsg(db), code, system_reason(db, code));
}

}  // namespace drovek::sqlite
