#include "core/util/fork_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <new>

namespace drovek::util {
namespace {

// Nothing here is built at run time: the state is constant-initialized and
// the fork handlers are installed as the library loads, before any thread of
// ours exists to pass the gate. A lazily built state would be built by the
// first thread through, and a fork meanwhile would copy its guard "in
// progress" into a child, whose first pass would then wait for ever.
//
// A pass costs two atomic counts on the way in and out; the mutex is taken
// only while a fork is under way.
struct GateState {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  std::atomic<int> inside{0};   // threads holding a pass
  std::atomic<int> closers{0};  // forks under way
};

constinit GateState gate;
// The passes this thread holds, and whether it closed the gate for the fork
// it is making.
constinit thread_local int passes_held = 0;
constinit thread_local bool closed_here = false;

void leave() {
  // The last thread out wakes a fork that waits for it.
  if (gate.inside.fetch_sub(1) == 1 && gate.closers.load() != 0) {
    pthread_mutex_lock(&gate.mutex);
    pthread_cond_broadcast(&gate.changed);
    pthread_mutex_unlock(&gate.mutex);
  }
}

void after_fork_in_parent() {
  if (!closed_here) return;
  closed_here = false;
  pthread_mutex_lock(&gate.mutex);
  gate.closers.fetch_sub(1);
  pthread_cond_broadcast(&gate.changed);
  pthread_mutex_unlock(&gate.mutex);
}

// The child starts afresh: what it inherits may count passes, or name
// waiters, of threads that did not come along. The forking thread's own
// passes, if any, go on.
void after_fork_in_child() {
  new (&gate) GateState();
  gate.inside.store(passes_held > 0 ? 1 : 0);
  closed_here = false;
}

[[maybe_unused]] const int installed =
    pthread_atfork(&ForkGate::close_for_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

void ForkGate::close_for_fork() {
  if (closed_here) return;
  closed_here = true;
  pthread_mutex_lock(&gate.mutex);
  gate.closers.fetch_add(1);
  // A fork made by a thread inside the gate waits for the others only.
  const int own = passes_held > 0 ? 1 : 0;
  while (gate.inside.load() > own) pthread_cond_wait(&gate.changed, &gate.mutex);
  pthread_mutex_unlock(&gate.mutex);
}

ForkGate::Pass::Pass() {
  if (passes_held++ > 0) return;
  while (true) {
    // Counted in first, then the fork looked for: a fork that closes the
    // gate meanwhile either sees this thread inside or is seen here.
    gate.inside.fetch_add(1);
    if (gate.closers.load() == 0) return;
    leave();
    pthread_mutex_lock(&gate.mutex);
    while (gate.closers.load() != 0) pthread_cond_wait(&gate.changed, &gate.mutex);
    pthread_mutex_unlock(&gate.mutex);
  }
}

ForkGate::Pass::~Pass() {
  if (!held_) return;
  if (--passes_held > 0) return;
  leave();
}

}  // namespace drovek::util
