#include "core/util/fork_gate.hpp"

#include <pthread.h>

namespace drovek::util {
namespace {

// Nothing here is built at run time: the state is constant-initialized and
// the fork handlers are installed as the library loads, before any thread of
// ours exists to pass the gate. A lazily built state would be built by the
// first thread through, and a fork meanwhile would copy its guard "in
// progress" into a child, whose first pass would then wait for ever.
struct GateState {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  int inside = 0;
  bool forking = false;
};

constinit GateState gate;

void before_fork() {
  pthread_mutex_lock(&gate.mutex);
  while (gate.inside != 0) pthread_cond_wait(&gate.changed, &gate.mutex);
  gate.forking = true;
  // The mutex stays locked across fork(): no thread is in the middle of
  // taking a pass when the child is copied.
}

void after_fork_in_parent() {
  gate.forking = false;
  pthread_mutex_unlock(&gate.mutex);
  pthread_cond_broadcast(&gate.changed);
}

// The child starts afresh: what it inherits may count passes, or name
// waiters, of threads that did not come along.
void after_fork_in_child() { gate = GateState{}; }

[[maybe_unused]] const int installed = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

ForkGate::Pass::Pass() {
  pthread_mutex_lock(&gate.mutex);
  while (gate.forking) pthread_cond_wait(&gate.changed, &gate.mutex);
  ++gate.inside;
  pthread_mutex_unlock(&gate.mutex);
}

ForkGate::Pass::~Pass() {
  pthread_mutex_lock(&gate.mutex);
  if (--gate.inside == 0) pthread_cond_broadcast(&gate.changed);
  pthread_mutex_unlock(&gate.mutex);
}

}  // namespace drovek::util
