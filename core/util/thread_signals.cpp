#include "core/util/thread_signals.hpp"

#include <pthread.h>

namespace drovek::util {
namespace {

// What a fault raises in the thread that made it: blocked, it would kill
// the process all the same.
constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t asynchronous() noexcept {
  sigset_t signals;
  sigfillset(&signals);
  for (const int signal : kSynchronous) sigdelset(&signals, signal);
  return signals;
}

// Plain data, set by the thread itself as it starts: nothing a fork could
// copy half-made.
thread_local bool noted = false;
thread_local sigset_t noted_mask;

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept : earlier_noted_(noted), earlier_noted_mask_(noted_mask) {
  const sigset_t application = application_signals();
  const sigset_t blocked = asynchronous();
  pthread_sigmask(SIG_BLOCK, &blocked, &earlier_);
  note_application_signals(application);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &earlier_, nullptr);
  noted_mask = earlier_noted_mask_;
  noted = earlier_noted_;
}

sigset_t application_signals() noexcept {
  if (noted) return noted_mask;
  sigset_t own;
  pthread_sigmask(SIG_BLOCK, nullptr, &own);
  return own;
}

sigset_t our_thread_signals() noexcept {
  sigset_t mask = application_signals();
  const sigset_t blocked = asynchronous();
  sigorset(&mask, &mask, &blocked);
  return mask;
}

void note_application_signals(const sigset_t& mask) noexcept {
  noted_mask = mask;
  noted = true;
}

ApplicationSignals::ApplicationSignals() noexcept {
  const sigset_t mask = application_signals();
  pthread_sigmask(SIG_SETMASK, &mask, &earlier_);
}

ApplicationSignals::~ApplicationSignals() { pthread_sigmask(SIG_SETMASK, &earlier_, nullptr); }

}  // namespace drovek::util
