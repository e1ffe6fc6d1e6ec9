#pragma once
// Waiting for another writer of the same database file.
//
// SQLite's own busy handler sleeps 1, 2, 5, 10 ms ... between attempts. In one
// worker process the scheduler, the result handler and enqueuing threads all
// write to the same file, each transaction lasting well under a millisecond,
// so those sleeps cost more than the work they wait for. The handler here
// wakes as soon as any connection of this process commits, and still tries
// again every millisecond for writers in other processes, up to the same
// overall limit.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>

namespace drovek::sqlite {

// How long a statement waits for another writer before it fails as busy.
inline constexpr std::chrono::milliseconds kBusyWaitLimit{5000};

// One connection's wait state; it must outlive the handle it is installed on.
class BusyWait {
 public:
  // Installs the busy handler and the commit hook on `db`. The commit hook
  // also takes over SQLite's automatic checkpoint (same threshold, other
  // rule: see on_commit).
  void install(sqlite3* db);

 private:
  static int on_busy(void* self, int attempt);
  static int on_commit(void* self, sqlite3* db, const char* database, int wal_frames);

  std::chrono::steady_clock::time_point since_{};
  std::uint64_t commits_seen_ = 0;
};

}  // namespace drovek::sqlite
