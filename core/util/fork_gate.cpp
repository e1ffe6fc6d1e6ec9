#include "core/util/fork_gate.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace drovek::util {
namespace {

struct GateState {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool forking = false;
};

// The state lives in storage of its own so that a child can start it afresh:
// what it inherits may count passes, or name waiters, of threads that did not
// come along.
alignas(GateState) unsigned char storage[sizeof(GateState)];

void after_fork_in_child();
void before_fork();
void after_fork_in_parent();

// Set up at the first pass: a process that never takes one forks as if the
// gate were not there.
GateState& state() {
  static const bool installed = [] {
    new (storage) GateState();
    return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  }();
  static_cast<void>(installed);
  return *std::launder(reinterpret_cast<GateState*>(storage));
}

void before_fork() {
  GateState& gate = state();
  std::unique_lock lock(gate.mutex);
  gate.changed.wait(lock, [&] { return gate.inside == 0; });
  gate.forking = true;
  // The mutex stays locked across fork(): no thread is in the middle of
  // taking a pass when the child is copied.
  lock.release();
}

void after_fork_in_parent() {
  GateState& gate = state();
  gate.forking = false;
  gate.mutex.unlock();
  gate.changed.notify_all();
}

void after_fork_in_child() { new (storage) GateState(); }

}  // namespace

ForkGate::Pass::Pass() {
  GateState& gate = state();
  std::unique_lock lock(gate.mutex);
  gate.changed.wait(lock, [&] { return !gate.forking; });
  ++gate.inside;
}

ForkGate::Pass::~Pass() {
  GateState& gate = state();
  std::lock_guard lock(gate.mutex);
  if (--gate.inside == 0) gate.changed.notify_all();
}

}  // namespace drovek::util
