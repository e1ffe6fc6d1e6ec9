// Queue control and the circuit-breaker listing. Paused queues, purges,
// revocations and breakers are global to the store: the queue's namespace
// plays no part.
#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/dict_builder.hpp"
#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

namespace {

// The name arrives as a C++ string of its own, so the storage call can read it without the
// interpreter lock. Nothing here checks that a queue of that name exists.
void pause_queue(const PyQueue& queue, std::string queue_name) {
  bind::unwrap_without_gil([&] { return storage_pause_queue(queue.backend, queue_name); });
}

// Returns nothing, so the caller does not learn whether the queue was paused; list_paused_queues
// shows the current state.
void resume_queue(const PyQueue& queue, std::string queue_name) {
  bind::unwrap_without_gil([&] { return storage_resume_queue(queue.backend, queue_name); });
}

std::vector<std::string> list_paused_queues(const PyQueue& queue) {
  return bind::unwrap_without_gil([&] { return storage_list_paused_queues(queue.backend); });
}

// Makes no pause call, so jobs enqueued afterwards are not held back by a purge. A caller who
// wants that as well uses pause_queue.
std::uint64_t purge_queue(const PyQueue& queue, std::string queue_name) {
  return bind::unwrap_without_gil([&] { return storage_purge_queue(queue.backend, queue_name); });
}

// Passes the task name alone, with no queue to narrow it, where purge_queue selects by queue name.
std::uint64_t revoke_task(const PyQueue& queue, std::string task_name) {
  return bind::unwrap_without_gil([&] { return storage_revoke_task(queue.backend, task_name); });
}

// The half-open bookkeeping stays out: it is the state machine's own.
bind::Ref breaker_dict(const CircuitBreakerState& breaker) {
  // The state leaves as text, not as the enum's number. The keys are what Python callers look up,
  // so renaming one changes the interface.
  return DictBuilder()
      .set("task_name", breaker.task_name)
      .set("state", std::string(breaker_state_python_name(breaker.state)))
      .set("failure_count", breaker.failure_count)
      .set("last_failure_at", breaker.last_failure_at)
      .set("opened_at", breaker.opened_at)
      .set("threshold", breaker.threshold)
      .set("window_ms", breaker.window_ms)
      .set("cooldown_ms", breaker.cooldown_ms)
      .take();
}

// Works in two phases: storage fills plain C++ records with the interpreter lock released, then
// the dicts are built once it is held again. Moving breaker_dict into the lambda would create
// Python objects without the lock. With no breakers the result is an empty list.
std::vector<bind::Ref> list_circuit_breakers(const PyQueue& queue) {
  const std::vector<CircuitBreakerState> breakers =
      bind::unwrap_without_gil([&] { return storage_list_circuit_breakers(queue.backend); });
  std::vector<bind::Ref> dicts;
  dicts.reserve(breakers.size());
  for (const CircuitBreakerState& breaker : breakers) dicts.push_back(breaker_dict(breaker));
  return dicts;
}

}  // namespace

void add_queue_control_methods(QueueClass& queue_class) {
  // In each signature, $self marks the bound instance, which inspect leaves out when it shows a
  // bound method's parameters.
  queue_class
      .method<&pause_queue>(
          "pause_queue($self, queue_name)\n--\n\nPause a queue (no jobs will be dispatched from it).")
      .method<&resume_queue>("resume_queue($self, queue_name)\n--\n\nResume a paused queue.")
      .method<&purge_queue>(
          "purge_queue($self, queue_name)\n--\n\nCancel all pending jobs in a queue. Returns count cancelled.")
      .method<&list_paused_queues>("list_paused_queues($self)\n--\n\nList paused queues.")
      .method<&revoke_task>(
          "revoke_task($self, task_name)\n--\n\nCancel all pending jobs for a task name. Returns count cancelled.")
      .method<&list_circuit_breakers>("list_circuit_breakers($self)\n--\n\nList all circuit breaker states.");
}

}  // namespace drovek::python
