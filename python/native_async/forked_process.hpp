#pragma once
// A task may fork. The child holds a copy of the thread that ran it, and
// nothing else of the pool: left to go on, that copy would report the job
// the worker reports, go back for the pool's next job and run it beside
// the worker, then wait for good for work that never comes. So a job's run
// notes its process, and once the task's code has returned in another one,
// that process ends there as a forked Python program would.
#include <sys/types.h>
#include <unistd.h>

#include "python/bind/python.hpp"

namespace drovek::python {

// The process a job's run began in.
class ProcessNote {
 public:
  // True in a process the task forked since the note was taken.
  bool forked() const { return ::getpid() != pid_; }

 private:
  pid_t pid_ = ::getpid();
};

// Ends this process, forked inside `task` (may be null), through the
// package's `drovek.task_forks.leave`: the pending exception, if any, is
// what escaped the task's code there. Needs the interpreter lock.
[[noreturn]] void leave_forked_process(PyObject* task);

}  // namespace drovek::python
