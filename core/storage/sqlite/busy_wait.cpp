#include "core/storage/sqlite/busy_wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include <pthread.h>

namespace drovek::sqlite {

namespace {

// A write-ahead log this many frames long is checkpointed by the commit that
// reached it: SQLite's own default, which our commit hook replaces.
constexpr int kAutoCheckpointFrames = 1000;

// Writers in other processes do not signal us; they are polled this often.
constexpr auto kForeignWriterPoll = std::chrono::milliseconds(1);

// Counts the commits of this process. One signal serves every database: a
// waiter woken by a commit to another file simply finds the lock still held
// and waits again.
struct CommitSignal {
  std::mutex mutex;
  std::condition_variable committed;
  std::uint64_t commits = 0;
  // Per database file: the log's length in frames at its last checkpoint.
  std::unordered_map<std::string, int> checkpointed_at;
};

void on_fork_child();

CommitSignal*& signal_slot() {
  static CommitSignal* slot = [] {
    pthread_atfork(nullptr, nullptr, &on_fork_child);
    return new CommitSignal();
  }();
  return slot;
}

// A child forked while some thread waited would inherit a mutex or a
// condition variable that names threads it does not have; it starts afresh.
// The old signal is left behind on purpose: destroying it is what could hang.
void on_fork_child() { signal_slot() = new CommitSignal(); }

CommitSignal& commit_signal() { return *signal_slot(); }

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
  const auto deadline = wait.since_ + kBusyWaitLimit;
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
int BusyWait::on_commit(void*, sqlite3* db, const char* database, int wal_frames) {
  CommitSignal& signal = commit_signal();
  bool checkpoint = false;
  {
    std::lock_guard lock(signal.mutex);
    ++signal.commits;
    // SQLite's own rule checkpoints at every commit once the log is that
    // long. While readers keep the log from starting over, it stays that
    // long, and every commit then pays for a checkpoint and its two syncs.
    // One checkpoint per that many new frames keeps the database file as
    // current, without a sync at every commit.
    if (wal_frames >= kAutoCheckpointFrames) {
      int& last = signal.checkpointed_at[sqlite3_db_filename(db, database)];
      if (wal_frames < last) last = 0;  // the log has started over since
      if (wal_frames - last >= kAutoCheckpointFrames) {
        last = wal_frames;
        checkpoint = true;
      }
    }
  }
  signal.committed.notify_all();
  if (checkpoint) sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace drovek::sqlite
