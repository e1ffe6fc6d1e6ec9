#pragma once
// Stops synchronous task functions where they run: each at its job's
// deadline, and all of them at once when the worker leaves while the
// process lives on. One thread, asleep until the earliest armed deadline,
// raises the package's time-out exception in the thread whose task function
// is still running then; a leaving worker raises the package's stop
// exception in every one.
//
// The exception is asynchronous: Python raises it in that thread at its next
// instruction, whatever code that is. So it must be set only while the task
// function runs. The function's thread arms and disarms while it holds the
// interpreter lock, and the watch raises only while holding that lock and
// finding the function still armed; what is still pending at the disarming
// is dropped there. The payload's unpacking, the result's serialization, the
// job context and a later job on that thread never see it.
#include "python/bind/python.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/storage/job.hpp"

namespace drovek::python {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What stopped a task function.
  enum class Stopped { No, Deadline, Leaving };

  // The exceptions raised in a task function (classes, borrowed until the
  // disarming).
  struct Exceptions {
    PyObject* timeout;
    PyObject* stop;
  };

  DeadlineWatch() = default;
  // Ends and joins the thread. Called without the interpreter lock, which
  // the thread may be waiting for, once no task function is armed.
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Both need the interpreter lock, on the thread that runs the function,
  // with nothing run in Python between them but the function. Every task
  // function is armed, with a deadline or none, so that a leaving worker
  // reaches it; `job` is borrowed until the disarming.
  std::uint64_t arm(const Job& job, std::optional<Clock::time_point> deadline, Exceptions exceptions);
  // What stopped the function while armed: its exception has been raised in
  // this thread, or is dropped now.
  Stopped disarm(std::uint64_t ticket);

  // For a worker that leaves: raises the stop exception in every function
  // armed now, and in each armed from now on as it starts. Takes the
  // interpreter lock.
  void stop_all();

 private:
  struct Armed {
    unsigned long thread_id;
    std::optional<Clock::time_point> deadline;
    const Job* job;
    Exceptions exceptions;
    Stopped stopped = Stopped::No;
  };

  void watch();
  void raise_expired();
  // Needs the interpreter lock and the mutex.
  static void stop_leaving(Armed& armed);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Armed> armed_;
  std::uint64_t next_ticket_ = 0;
  // What the thread sleeps until: an arming wakes it only for an earlier
  // deadline, so a stream of short jobs costs it nothing.
  Clock::time_point sleeping_until_ = Clock::time_point::max();
  bool stopping_ = false;
  // Set by stop_all, never cleared.
  bool leaving_ = false;
  // Started by the first arming with a deadline: a worker whose jobs have
  // none, or run only coroutines, never has it.
  std::thread thread_;
};

// `timeout_ms` after `start`; none for a time-out of 0 or less, or one past
// the clock's range.
std::optional<DeadlineWatch::Clock::time_point> deadline_after(DeadlineWatch::Clock::time_point start,
                                                               std::int64_t timeout_ms);

}  // namespace drovek::python
