#include "core/storage/sqlite/process_handles.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace drovek::sqlite::process_handles {
namespace {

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
