#pragma once
// Which threads take the signals sent to the process.
//
// A signal sent to the whole process (Ctrl-C, a stop from a service
// manager, a timer's) goes to one of its threads that does not block it,
// the kernel's choice, and Python runs its handler on the main thread only:
// one taken by another thread leaves a main thread that sleeps in a call
// (time.sleep, a join) asleep, the Ctrl-C unanswered. The kernel passes
// over a main thread it cannot wake at once (stopped by a tracer at each
// call, say) for another. So a thread of ours blocks every asynchronous
// signal from its first instruction (a thread std::async starts, from the
// first of its body: ours_where_async), and opens them as
// the application had them only while it runs the application's code (a
// task, a log handler): the process's signals go to the application's
// threads, as in a program without ours, and a process a task starts gets
// the signal mask a plain program's would.
#include <signal.h>

namespace drovek::util {

// Blocks the asynchronous signals on the calling thread for its life, and
// notes the mask it had as the application's (application_signals); then
// puts both back.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t earlier_;
  bool earlier_noted_;
  sigset_t earlier_noted_mask_;
};

// The mask the application's code runs under on the calling thread: the
// one noted for it, else the thread's own.
sigset_t application_signals() noexcept;

// The mask a thread of ours started from the calling thread starts with:
// the application's, the asynchronous signals added.
sigset_t our_thread_signals() noexcept;

// Notes `mask` as the application's for the calling thread, a thread of
// ours as it starts.
void note_application_signals(const sigset_t& mask) noexcept;

// The application's mask on the calling thread for its life, then the
// thread's earlier one.
class ApplicationSignals {
 public:
  ApplicationSignals() noexcept;
  ~ApplicationSignals();
  ApplicationSignals(const ApplicationSignals&) = delete;
  ApplicationSignals& operator=(const ApplicationSignals&) = delete;

 private:
  sigset_t earlier_;
};

}  // namespace drovek::util
