#pragma once
// A background thread that belongs to the process that started it. A forked
// child inherits the handle but not the thread: it must neither wait for it
// nor join it, and the handle names no thread of the child's to destroy.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <utility>

#include "core/util/our_threads.hpp"
#include "core/util/thread_name.hpp"

namespace drovek::util {

class ProcessThread {
 public:
  ProcessThread() = default;
  ProcessThread(const ProcessThread&) = delete;
  ProcessThread& operator=(const ProcessThread&) = delete;
  ~ProcessThread() {
    // Only a child gets here with a thread: the owner stops it first.
    if (thread_) static_cast<void>(thread_.release());
  }

  // A thread of ours (our_threads.hpp), named for tools that list threads.
  template <std::size_t N, class Body>
  void start(const char (&name)[N], Body&& body) {
    owner_ = getpid();
    thread_ = std::make_unique<std::thread>(start_our_thread(std::forward<Body>(body)));
    name_thread(*thread_, name);
  }

  // Whether this process started the thread (and not a parent before a fork).
  bool started_here() const { return thread_ != nullptr && getpid() == owner_; }

  // Calls `tell_to_end`, then waits for the thread, in the process that
  // started it; anywhere else it only lets the handle go. Whether it joined.
  template <class TellToEnd>
  bool stop(TellToEnd&& tell_to_end) {
    if (!started_here()) return false;
    std::forward<TellToEnd>(tell_to_end)();
    thread_->join();
    thread_.reset();
    return true;
  }

 private:
  pid_t owner_ = 0;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace drovek::util
