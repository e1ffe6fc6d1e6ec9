/*
 * Ends a forked child once its forking thread exits and only registered threads remain. The
 * prepare handler records, in a thread-local the child inherits, whether the main thread is
 * forking; the child handler reads it and arms a thread-specific key. That key's destructor polls
 * /proc/self/task until it can exit the process or let the thread finish.
 */
#include "core/util/forked_thread_end.hpp"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/util/our_threads.hpp"

namespace drovek::util {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstPause = 2ms;
constexpr std::chrono::milliseconds kLongestPause = 100ms;

constinit std::atomic<bool> installed{false};
pthread_key_t forking_thread;
// Told on the forking thread before the fork: in the child, every forking
// thread's id is the process's.
constinit thread_local bool forking_from_main_thread = false;

enum class Others { None, OursOnly, Another, Unknown };

// The threads of this process besides the calling one.
Others other_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return Others::Unknown;
  const pid_t self = gettid();
  Others found = Others::None;
  while (const dirent* task = readdir(tasks)) {
    char* end = nullptr;
    const long id = std::strtol(task->d_name, &end, 10);
    // "." and "..".
    if (end == task->d_name || *end != '\0' || id == self) continue;
    // One foreign thread settles the answer, overriding an OursOnly found earlier in the listing.
    if (!is_our_thread(static_cast<pid_t>(id))) {
      found = Others::Another;
      break;
    }
    found = Others::OursOnly;
  }
  closedir(tasks);
  return found;
}

void end_with_forking_thread(void*) {
  std::chrono::milliseconds pause = kFirstPause;
  while (true) {
    switch (other_threads()) {
      case Others::OursOnly:
        // _exit flushes no stdio buffers and runs no atexit handlers, so pending output is written
        // here.
        std::fflush(nullptr);
        _exit(0);
      case Others::Another:
        break;
      case Others::None:
      case Others::Unknown:
        return;
    }
    std::this_thread::sleep_for(pause);
    // Successive pauses are 2, 4, 8, 16, 32, 64, then 100 ms.
    pause = std::min(pause * 2, kLongestPause);
  }
}

void note_forking_thread() { forking_from_main_thread = gettid() == getpid(); }

void watch_forking_thread() {
  // Any value but null has the destructor run.
  if (!forking_from_main_thread) pthread_setspecific(forking_thread, &forking_thread);
}

}  // namespace

void end_forked_threads_as_programs_do() {
  if (installed.exchange(true)) return;
  // Without a key no handler is registered, and later calls don't retry, since installed stays
  // true.
  if (pthread_key_create(&forking_thread, &end_with_forking_thread) != 0) return;
  pthread_atfork(&note_forking_thread, nullptr, &watch_forking_thread);
}

}  // namespace drovek::util
