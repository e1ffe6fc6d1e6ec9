#pragma once
// One child process of the prefork pool: started with its standard input and
// output on pipes and its standard error shared with this process, polled
// without blocking, killed and reaped. Every child is reaped by whoever ends
// it, so none is left a zombie.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/error.hpp"

namespace drovek::python::prefork {

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Neither kills nor waits: the owner decides how the child ends.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Whether the child has ended, reaping it if so. One that cannot be
  // polled counts as ended.
  bool exited();
  // SIGKILL unless it has been reaped already, then waits for its end.
  void kill_and_reap();
  // Polls every 100 ms until the child ends or `limit` has passed.
  bool wait_for(std::chrono::milliseconds limit);
  // "exited with status 1", "killed by signal 9" or "still running".
  std::string exit_description() const;

 private:
  void close_pidfd();

  pid_t pid_;
  // -1 where the platform gives no process descriptor.
  int pidfd_;
  std::optional<int> status_;
};

struct SpawnedProcess {
  ChildProcess process;
  // This side's ends of the child's standard input and output pipes.
  int stdin_fd;
  int stdout_fd;
};

// `program` is looked up on PATH like a shell would, and started from the
// starter thread (starter_thread.hpp) with this process's environment and
// `added` ("NAME=value", replacing an inherited value); the error text is
// the system's.
protocol::Expected<SpawnedProcess, std::string> spawn_process(const std::string& program,
                                                              const std::vector<std::string>& arguments,
                                                              const std::vector<std::string>& added);

}  // namespace drovek::python::prefork
