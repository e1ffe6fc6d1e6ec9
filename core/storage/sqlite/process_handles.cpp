#include "core/storage/sqlite/process_handles.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/util/fork_gate.hpp"

namespace drovek::sqlite::process_handles {
namespace {

// SQLite's own process-wide locks, which every user of the library in the
// process takes, the application's threads too (Python's sqlite3 module
// shares the library): its allocator's above all, taken on every
// allocation, then those of its file list, its page caches, its random
// numbers and its opens. A fork that copied one held by another thread
// would hang the child's first use of SQLite for good, so a fork takes them
// all, in the order SQLite itself nests them (an open takes the file list
// inside the open lock, the random numbers' first use the main one, and
// each may allocate inside), after the fork gate has let every thread of
// ours out of SQLite. SQLite holds none of them while it calls back into
// the application, so a thread holding one only has to finish its step.
constexpr std::array kStaticLocks = {SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN,
                                     SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
                                     SQLITE_MUTEX_STATIC_MEM};

// Looked up as the library loads: the static locks exist without SQLite
// being initialized, and a handler must not initialize it.
struct StaticLocks {
  std::array<sqlite3_mutex*, kStaticLocks.size()> held{};
  StaticLocks() {
    for (std::size_t i = 0; i < kStaticLocks.size(); ++i) held[i] = sqlite3_mutex_alloc(kStaticLocks[i]);
    pthread_atfork(&take, &give_back, &give_back);
  }
  static void take();
  static void give_back();
};

const StaticLocks static_locks;

void StaticLocks::take() {
  util::ForkGate::close_for_fork();
  for (sqlite3_mutex* lock : static_locks.held) {
    if (lock != nullptr) sqlite3_mutex_enter(lock);
  }
}

void StaticLocks::give_back() {
  for (auto lock = static_locks.held.rbegin(); lock != static_locks.held.rend(); ++lock) {
    if (*lock != nullptr) sqlite3_mutex_leave(*lock);
  }
}

// Taken only inside the fork gate, so that no fork copies it held.
// Constant-initialized; the list is made by the first handle and kept for
// the life of the process.
struct Handles {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pid_t owner = 0;
  std::vector<sqlite3*>* open = nullptr;
};

constinit Handles handles;

class Locked {
 public:
  Locked() { pthread_mutex_lock(&handles.mutex); }
  ~Locked() { pthread_mutex_unlock(&handles.mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

void close_inherited(sqlite3* db) {
  if (sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE) return;
  // A handle closes only once its statements are gone; finalizing one that
  // is not running reads and writes nothing.
  while (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(statement);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db);
}

}  // namespace

void let_go_of_inherited() {
  const Locked locked;
  const pid_t pid = getpid();
  if (handles.owner == pid) return;
  if (handles.open == nullptr) handles.open = new std::vector<sqlite3*>();
  for (sqlite3* db : *handles.open) close_inherited(db);
  handles.open->clear();
  handles.owner = pid;
}

void opened(sqlite3* db) {
  const Locked locked;
  handles.open->push_back(db);
}

void closing(sqlite3* db) {
  const Locked locked;
  auto& open = *handles.open;
  if (auto found = std::find(open.begin(), open.end(), db); found != open.end()) {
    *found = open.back();
    open.pop_back();
  }
}

}  // namespace drovek::sqlite::process_handles
