#include "core/storage/sqlite/busy_wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <pthread.h>
#include <sys/statvfs.h>

namespace drovek::sqlite {

namespace {

// A write-ahead log this many frames long is checkpointed by the commit that
// reached it: SQLite's own default, which our commit hook replaces.
constexpr int kAutoCheckpointFrames = 1000;

// Every this many new frames (half a megabyte in pages of 4 KiB) the commit
// hook compares the log with the disk space left beside it.
constexpr int kSpaceCheckFrames = 128;
constexpr std::uint64_t kFrameBytes = 4096 + 24;  // a default page and its frame header

// Writers in other processes do not signal us; they are polled this often.
constexpr auto kForeignWriterPoll = std::chrono::milliseconds(1);

// Counts the commits of this process. One signal serves every database: a
// waiter woken by a commit to another file simply finds the lock still held
// and waits again.
struct CommitSignal {
  std::mutex mutex;
  std::condition_variable committed;
  std::uint64_t commits = 0;
  // Per database file: the log's length in frames at its last checkpoint,
  // and at its last comparison with the free space.
  std::unordered_map<std::string, int> checkpointed_at;
  std::unordered_map<std::string, int> space_checked_at;
};

// Whether the log of `frames` frames is larger than the space left on the
// volume of `file`: a checkpoint copies at most that much into the database
// file, and must run while it still fits, or the log fills the volume and
// can never be copied back.
bool log_outgrows_free_space(const std::string& file, int frames) {
  struct statvfs volume {};
  if (statvfs(file.c_str(), &volume) != 0) return false;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  return static_cast<std::uint64_t>(frames) * kFrameBytes > free_bytes;
}

void on_fork_child();

CommitSignal* first_signal() {
  pthread_atfork(nullptr, nullptr, &on_fork_child);
  return new CommitSignal();
}

// Made, and its fork handler installed, as the library loads: made by a
// first commit instead, a fork meanwhile could leave the child waiting for
// ever on its own first commit.
CommitSignal* signal = first_signal();

// A child forked while some thread waited would inherit a mutex or a
// condition variable that names threads it does not have; it starts afresh.
// The old signal is left behind on purpose: destroying it is what could hang.
void on_fork_child() { signal = new CommitSignal(); }

CommitSignal& commit_signal() { return *signal; }

std::uint64_t commits_so_far() {
  CommitSignal& signal = commit_signal();
  std::lock_guard lock(signal.mutex);
  return signal.commits;
}

}  // namespace

void BusyWait::install(sqlite3* db) {
  sqlite3_busy_handler(db, &BusyWait::on_busy, this);
  sqlite3_wal_hook(db, &BusyWait::on_commit, this);
}

int BusyWait::on_busy(void* self, int attempt) {
  auto& wait = *static_cast<BusyWait*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) {
    // Try once more at once, having noted the commit count first: a commit
    // that lands after this point is seen below, so no wake-up is lost.
    wait.since_ = now;
    wait.commits_seen_ = commits_so_far();
    return 1;
  }
  const auto deadline = wait.since_ + wait.limit_;
  if (now >= deadline) return 0;
  CommitSignal& signal = commit_signal();
  std::unique_lock lock(signal.mutex);
  signal.committed.wait_until(lock, std::min(deadline, now + kForeignWriterPoll),
                              [&] { return signal.commits != wait.commits_seen_; });
  wait.commits_seen_ = signal.commits;
  return 1;
}

// SQLite calls this after a commit in WAL mode, once the write lock is
// released, which is exactly when a waiting writer can go on.
int BusyWait::on_commit(void* self, sqlite3* db, const char* database, int wal_frames) {
  auto& wait = *static_cast<BusyWait*>(self);
  ++wait.commits_;
  CommitSignal& signal = commit_signal();
  std::optional<int> mode;
  std::string file;
  bool check_space = false;
  bool routine = false;
  {
    std::lock_guard lock(signal.mutex);
    ++signal.commits;
    file = sqlite3_db_filename(db, database);
    // SQLite's own rule checkpoints at every commit once the log is that
    // long. While readers keep the log from starting over, it stays that
    // long, and every commit then pays for a checkpoint and its two syncs.
    // One checkpoint per that many new frames keeps the database file as
    // current, without a sync at every commit.
    if (wal_frames >= kAutoCheckpointFrames) {
      int& last = signal.checkpointed_at[file];
      if (wal_frames < last) last = 0;  // the log has started over since
      if (wal_frames - last >= kAutoCheckpointFrames) {
        last = wal_frames;
        // A passive checkpoint copies frames back but never makes the log
        // start over: that takes a moment with no reader inside the log,
        // which readers that overlap one another (worker processes polling
        // the same file) never leave. Past the cap the checkpoint waits,
        // briefly, for the readers to move on, so the log starts over
        // instead of growing as long as the load lasts.
        mode = wal_frames >= kLogFramesCap ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE;
        routine = *mode == SQLITE_CHECKPOINT_PASSIVE;
      }
    }
    int& checked = signal.space_checked_at[file];
    if (wal_frames < checked) checked = 0;
    if (!mode && wal_frames - checked >= kSpaceCheckFrames) {
      checked = wal_frames;
      check_space = true;
    }
  }
  signal.committed.notify_all();
  // On a small volume the log would fill the disk long before it is due:
  // it is copied back early, while the copy still fits, and then starts
  // over in the file space it already has.
  if (check_space && log_outgrows_free_space(file, wal_frames)) mode = SQLITE_CHECKPOINT_PASSIVE;
  // The routine copy runs elsewhere when it can: its syncs would otherwise
  // hold up this writer, and every writer queued behind it, for
  // milliseconds.
  if (routine && wait.hand_off_ && wait.hand_off_()) return SQLITE_OK;
  // A checkpoint that fails (busy, or a disk too full to take the pages)
  // is tried again by the next one due; the pool also empties the log once
  // the store goes idle.
  if (mode) wait.checkpoint(db, database, *mode);
  return SQLITE_OK;
}

int BusyWait::checkpoint(sqlite3* db, const char* database, int mode) {
  // The copying (and its syncs) comes first, in a passive checkpoint that
  // holds nobody up; what is left for the one that waits is little more
  // than the wait for readers, which its limit is meant for.
  if (mode != SQLITE_CHECKPOINT_PASSIVE) {
    sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  const auto limit = limit_;
  limit_ = kCheckpointWaitLimit;
  const int rc = sqlite3_wal_checkpoint_v2(db, database, mode, nullptr, nullptr);
  limit_ = limit;
  return rc;
}

}  // namespace drovek::sqlite
