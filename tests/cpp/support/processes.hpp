#pragma once
// Racing real processes against one store: what threads of one process
// cannot show, since they share its pool and, on SQLite, its writer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fork_handler_hold.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

// How long the processes of one race may take together: far beyond what a
// race needs, and well short of the test runner's own time-out, so that a
// hung process fails its test at once and by name.
inline constexpr std::chrono::seconds kRaceDeadline{120};

// The exit status of the child `pid`; one still running at `deadline` fails
// the test and is killed.
inline int wait_until_deadline(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process " << pid << " still running at its deadline: hung, killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Whether thread `tid` of this process sleeps: waits on a lock or an event
// rather than runs or waits for a processor.
inline bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold any
  // character.
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// For a process of its own, started afresh (a "threadsafe" death test):
// a thread makes the process's first `use` while the main thread forks, and
// the child makes one in turn; exits 0 when the child got through.
//
// The moment is made rather than waited for. Whatever a use builds for
// forks installs its fork handlers as it is built; the thread is held inside
// that call (fork_handler_hold) while the process forks, so the child
// inherits the build half done. Were anything of what `use` reaches built by
// its first use, the child's own use would wait for that build to finish,
// for ever. A use that builds nothing goes through, and the fork follows it.
[[noreturn]] inline void fork_while_a_thread_makes_the_first_use(void (*use)(), const char* what) {
  static std::atomic<bool> used{false};
  fork_handler_hold::arm();
  std::thread first([use] {
    use();
    used = true;
  });
  while (!fork_handler_hold::holding() && !used) std::this_thread::yield();
  const pid_t pid = fork();
  if (pid == 0) {
    use();
    _exit(0);
  }
  fork_handler_hold::release();
  first.join();
  const int status = wait_until_deadline(pid, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  const bool through = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!through) std::fprintf(stderr, "the child never got through its first %s\n", what);
  _exit(through ? 0 : 1);
}

// Runs `body(index, out)` in `count` forked processes, released together once
// all are forked; each writes its output lines to a file of its own under
// `dir`, and fails the test when `body` answers false, or when a process has
// not ended by the deadline (it is then killed). The lines of every
// process, by index.
template <class Body>
std::vector<std::vector<std::string>> race_in_processes(const TempDir& dir, int count, Body body) {
  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);  // end of file once the parent closes the gate
      std::ofstream out(dir.file("out" + std::to_string(i)));
      const bool ok = body(i, out);
      out.close();
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  const auto deadline = std::chrono::steady_clock::now() + kRaceDeadline;
  for (pid_t pid : children) {
    const int status = wait_until_deadline(pid, deadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid;
  }
  std::vector<std::vector<std::string>> lines(count);
  for (int i = 0; i < count; ++i) {
    std::ifstream in(dir.file("out" + std::to_string(i)));
    for (std::string line; std::getline(in, line);) lines[i].push_back(line);
  }
  return lines;
}

}  // namespace drovek::testing
