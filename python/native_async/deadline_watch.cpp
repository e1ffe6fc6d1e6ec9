#include "python/native_async/deadline_watch.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/util/our_threads.hpp"
#include "python/native_async/shared_ref.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker::pool";

}  // namespace

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t DeadlineWatch::arm(const Job& job, std::optional<Clock::time_point> deadline, Exceptions exceptions) {
  std::lock_guard lock(mutex_);
  if (deadline && !thread_.joinable()) thread_ = util::start_our_thread([this] { watch(); });
  const std::uint64_t ticket = next_ticket_++;
  Armed& armed = armed_.emplace(ticket, Armed{PyThread_get_thread_ident(), deadline, &job, exceptions}).first->second;
  if (leaving_) {
    // A function that starts as the worker leaves stops at its first
    // instruction.
    stop_leaving(armed);
  } else if (deadline && *deadline < sleeping_until_) {
    wake_.notify_one();
  }
  return ticket;
}

DeadlineWatch::Stopped DeadlineWatch::disarm(std::uint64_t ticket) {
  Stopped stopped = Stopped::No;
  {
    std::lock_guard lock(mutex_);
    auto found = armed_.find(ticket);
    stopped = found->second.stopped;
    armed_.erase(found);
  }
  // The function may have returned before reaching an instruction that
  // raises it; this thread's next Python code must not meet it.
  if (stopped != Stopped::No) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
  return stopped;
}

void DeadlineWatch::stop_all() {
  // The lock first, the mutex inside it, as everywhere else.
  GilHeld gil;
  std::lock_guard lock(mutex_);
  leaving_ = true;
  for (auto& [ticket, armed] : armed_) {
    if (armed.stopped == Stopped::No) stop_leaving(armed);
  }
}

void DeadlineWatch::stop_leaving(Armed& armed) {
  PyThreadState_SetAsyncExc(armed.thread_id, armed.exceptions.stop);
  armed.stopped = Stopped::Leaving;
}

void DeadlineWatch::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [ticket, armed] : armed_) {
      if (armed.stopped == Stopped::No && armed.deadline && *armed.deadline < earliest) earliest = *armed.deadline;
    }
    if (earliest <= Clock::now()) {
      lock.unlock();
      raise_expired();
      lock.lock();
      continue;
    }
    sleeping_until_ = earliest;
    if (earliest == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, earliest);
    }
  }
}

void DeadlineWatch::raise_expired() {
  struct Expired {
    std::string task_name;
    std::string job_id;
    std::int64_t timeout_ms;
  };
  std::vector<Expired> expired;
  {
    // The lock first, the mutex inside it, as the functions' threads take
    // them: a thread holding the interpreter lock may be waiting for the
    // mutex to disarm.
    GilHeld gil;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [ticket, armed] : armed_) {
      if (armed.stopped != Stopped::No || !armed.deadline || *armed.deadline > now) continue;
      PyThreadState_SetAsyncExc(armed.thread_id, armed.exceptions.timeout);
      armed.stopped = Stopped::Deadline;
      expired.push_back({armed.job->task_name, armed.job->id, armed.job->timeout_ms});
    }
  }
  // Without the interpreter lock the bridge hands the records to its own
  // thread: the stopped functions' threads need the lock to raise.
  for (const Expired& job : expired) {
    // The exception is raised between two Python instructions: a call
    // that blocks in native code (a sleep, a read) ends first, and the
    // thread with it; the log says so, since a stop that comes late looks
    // like one that never came.
    log::warn(kTarget,
              "[drovek] Task {}[{}] exceeded its {}ms timeout; raising TaskTimeoutError in its thread: the task "
              "stops at its next Python instruction, so a blocking call in it runs to its end first",
              job.task_name, job.job_id, job.timeout_ms);
  }
}

std::optional<DeadlineWatch::Clock::time_point> deadline_after(DeadlineWatch::Clock::time_point start,
                                                               std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::nullopt;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(DeadlineWatch::Clock::time_point::max() - start);
  if (timeout_ms >= room.count()) return std::nullopt;
  return start + std::chrono::milliseconds(timeout_ms);
}

}  // namespace drovek::python
