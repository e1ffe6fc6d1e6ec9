/*
 * Starts a child with pipes on its standard input and output, and follows it until it is reaped.
 * spawn_process builds the argument and environment arrays, starts the program on the starter
 * thread and returns the process with this side's two pipe ends. From then on, exited and
 * kill_and_reap both record the wait status in status_, and once that is set neither one waits or
 * signals again. The two pipe ends are plain descriptors that ChildProcess does not close.
 */
#include "python/prefork/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "python/prefork/starter_thread.hpp"

extern char** environ;

namespace drovek::python::prefork {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// This process's environment with `added` ("NAME=value") in place of any
// entry of the same names.
std::vector<char*> environment_with(const std::vector<std::string>& added) {
  // Holds pointers into environ and `added` rather than copies, so both must stay unchanged until
  // the child has been started.
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& mine) {
      const std::string_view name = std::string_view(mine).substr(0, mine.find('='));
      // The character after the name must be '=': an added "PATH=/x" replaces "PATH=/bin" but
      // leaves "PATHEXT=y" alone.
      return text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=';
    });
    if (!replaced) entries.push_back(*entry);
  }
  for (const std::string& mine : added) entries.push_back(const_cast<char*>(mine.c_str()));
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

// The source gives up its descriptor, so that only one of the two objects closes it.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_pidfd();
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_pidfd(); }

void ChildProcess::close_pidfd() { close_quietly(std::exchange(pidfd_, -1)); }

bool ChildProcess::exited() {
  if (status_) return true;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == 0) return false;
  // A failed waitpid is stored as -1, which counts as ended and keeps later calls from polling
  // again.
  status_ = reaped == pid_ ? status : -1;
  return true;
}

void ChildProcess::kill_and_reap() {
  // Once reaped, the id may belong to another process, so it must not be signalled.
  if (status_) return;
  bool signalled = false;
#ifdef SYS_pidfd_send_signal
  // Through the descriptor, a signal cannot reach another process that
  // reused the id.
  if (pidfd_ >= 0) signalled = syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
#endif
  if (!signalled) (void)::kill(pid_, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  status_ = reaped == pid_ ? status : -1;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    // Checked after the poll, so a zero limit still polls once. With a limit of 250 ms the polls
    // fall at about 0, 100, 200 and 300 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::string ChildProcess::exit_description() const {
  if (!status_) return "still running";
  if (*status_ == -1) return "exit status unknown";
  if (WIFSIGNALED(*status_)) return fmt::format("killed by signal {}", WTERMSIG(*status_));
  return fmt::format("exited with status {}", WEXITSTATUS(*status_));
}

protocol::Expected<SpawnedProcess, std::string> spawn_process(const std::string& program,
                                                              const std::vector<std::string>& arguments,
                                                              const std::vector<std::string>& added) {
  // Close-on-exec, so that no other child inherits these ends and keeps a
  // pipe open after its own child has gone.
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may overwrite errno.
    const int error = errno;
    close_quietly(to_child[0]);
    close_quietly(to_child[1]);
    return std::string(std::strerror(error));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = environment_with(added);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so the child keeps them as its standard
  // input and output while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // The thread that starts a child may block signals the child relies on.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno; a starter thread failure is
  // put into the same variable, so one path below handles both.
  int failed = 0;
  try {
    run_on_starter_thread(
        [&] { failed = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()); });
  } catch (const std::system_error& error) {
    failed = error.code().value();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_quietly(to_child[0]);
  // While this process held a write end of the child's output, its reader would not see end of
  // file when the child ends.
  close_quietly(from_child[1]);
  if (failed != 0) {
    close_quietly(to_child[1]);
    close_quietly(from_child[0]);
    return std::string(std::strerror(failed));
  }
  return SpawnedProcess{ChildProcess(pid, open_pidfd(pid)), to_child[1], from_child[0]};
}

}  // namespace drovek::python::prefork
