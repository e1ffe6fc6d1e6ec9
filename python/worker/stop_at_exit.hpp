#pragma once
// Workers still running on threads of the process when the interpreter
// begins to end (the main thread returned, called sys.exit, or unwound from
// a Ctrl-C). A hook of threading's, which runs before the interpreter waits
// for its non-daemon threads, asks each of them to stop as request_shutdown
// does and waits for them up to their drain windows: a worker on a
// non-daemon thread would otherwise keep the process alive for good, and
// one on a daemon thread would be cut off mid-job, its jobs left running in
// the store until recovery retries them. A worker whose jobs still run once
// its drain window has passed stops them where they run, gives each back
// to the queue once its task has left, and returns. A second Ctrl-C during
// that wait has every worker do so at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace drovek::python {

// How long a worker that leaves while its process lives on waits for the
// tasks it stopped to leave, each at its next Python instruction; a task
// still in a call that does not return to Python by then keeps its job.
inline constexpr std::chrono::seconds kStoppedTasksWait{5};

class StoppedAtExit {
 public:
  // Needs the interpreter lock: the first one installs threading's hook.
  StoppedAtExit(std::shared_ptr<std::atomic<bool>> shutdown_requested, std::uint64_t drain_secs);
  StoppedAtExit(const StoppedAtExit&) = delete;
  StoppedAtExit& operator=(const StoppedAtExit&) = delete;
  ~StoppedAtExit();

  struct Entry {
    std::shared_ptr<std::atomic<bool>> shutdown_requested;
    std::uint64_t drain_secs;
  };

 private:
  std::uint64_t key_;
};

// Whether the interpreter's end has asked the workers to stop: one whose
// drain window has passed leaves rather than wait for its running jobs.
bool interpreter_ending();
// Whether a Ctrl-C during that stop asked every worker to leave at once.
bool leave_at_once_asked();

}  // namespace drovek::python
