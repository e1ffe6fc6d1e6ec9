#pragma once
// The thread every prefork child is started from. A child asks the kernel
// to kill it when its parent ends (drovek/prefork.py), so that no task body
// runs on after the worker that took its job has died; but the kernel sends
// that signal when the parent *thread* ends, not the process. A child
// started from a passing thread (one of std::async, a runtime's worker)
// would be killed as soon as that thread ended. This thread lasts as long
// as the process, so a child ends exactly when the process does.
#include <functional>

namespace drovek::python::prefork {

// Runs `start` on that thread, started at the first call (again in a forked
// child, which has no such thread), and waits for it. Throws
// std::system_error when the thread cannot be created.
void run_on_starter_thread(const std::function<void()>& start);

}  // namespace drovek::python::prefork
