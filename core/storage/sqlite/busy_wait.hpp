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
#include <functional>

namespace drovek::sqlite {

// How long a statement waits for another writer before it fails as busy.
inline constexpr std::chrono::milliseconds kBusyWaitLimit{5000};

// A log this many frames long (about 16 MiB in pages of 4 KiB) is made to
// start over rather than merely copied back: see on_commit.
inline constexpr int kLogFramesCap = 4000;

// How long a checkpoint that starts the log over waits for the readers still
// inside it. Every transaction of ours lasts well under this; a reader that
// holds on longer only postpones the restart, while the writer that asked
// for it (and every writer behind it) must not stall on it.
inline constexpr std::chrono::milliseconds kCheckpointWaitLimit{20};

// One connection's wait state; it must outlive the handle it is installed on.
class BusyWait {
 public:
  // Installs the busy handler and the commit hook on `db`. The commit hook
  // also takes over SQLite's automatic checkpoint (same threshold, other
  // rule: see on_commit).
  void install(sqlite3* db);

  // The transactions this connection has committed.
  std::uint64_t commits() const { return commits_; }

  // Hands the routine checkpoints (the copying of a long log back into the
  // database file, with its syncs) to `request`, which arranges for them to
  // run on another thread and returns false when it cannot: the commit that
  // found the log long then runs the checkpoint itself. Checkpoints that
  // must not wait (the log past its cap, the disk nearly full) stay here.
  void hand_off_checkpoints(std::function<bool()> request) { hand_off_ = std::move(request); }

  // A checkpoint of `mode` (SQLite's SQLITE_CHECKPOINT_*) of `database` on
  // `db`, which waits for other connections at most kCheckpointWaitLimit.
  int checkpoint(sqlite3* db, const char* database, int mode);

 private:
  static int on_busy(void* self, int attempt);
  static int on_commit(void* self, sqlite3* db, const char* database, int wal_frames);

  std::chrono::milliseconds limit_ = kBusyWaitLimit;
  std::chrono::steady_clock::time_point since_{};
  std::uint64_t commits_seen_ = 0;
  std::uint64_t commits_ = 0;
  std::function<bool()> hand_off_;
};

}  // namespace drovek::sqlite
