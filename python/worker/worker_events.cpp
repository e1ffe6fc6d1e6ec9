/*
 * Turns a finished job's outcome into a Python event and then into middleware hook calls. The
 * event goes out first, and if emitting it raises, no hook runs for that outcome. Errors travel as
 * Python exceptions wrapped in C++ ones: a hook's own failure is reported inside the hook loop,
 * while other failures reach the outer catch and are logged there. Exceptions outside Exception
 * pass through both levels to the caller.
 */
#include "python/worker/worker_events.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "core/log.hpp"
#include "core/util/thread_signals.hpp"
#include "python/bind/convert.hpp"
#include "python/native_async/py_calls.hpp"

namespace drovek::python {

namespace {

using scheduler::JobOutcome;
using scheduler::OutcomeKind;

constexpr const char* kTarget = "drovek::worker";

bind::Ref text(const std::string& value) { return bind::to_py(value); }

// PyDict_SetItemString takes its own reference, so the one held by value is released on return.
void set_item(PyObject* dict, const char* key, bind::Ref value) {
  bind::check_status(PyDict_SetItemString(dict, key, value.get()));
}

bind::Ref event_data(const JobOutcome& outcome) {
  bind::Ref data = bind::check(PyDict_New());
  set_item(data.get(), "job_id", text(outcome.job_id));
  set_item(data.get(), "task_name", text(outcome.task_name));
  // Keys depend on the kind: a cancelled job has no error, and retry_count appears only for a
  // retry.
  if (outcome.kind != OutcomeKind::Cancelled) set_item(data.get(), "error", text(outcome.error));
  if (outcome.kind == OutcomeKind::Retrying) set_item(data.get(), "retry_count", bind::to_py(outcome.retry_count));
  // Whole milliseconds, rounded down: 2,500,000 ns gives 2 and 400,000 ns gives 0. A time of zero
  // or less gives None, so listeners can tell a very short run from an unmeasured one.
  set_item(data.get(), "duration_ms",
           outcome.wall_time_ns > 0 ? bind::to_py(outcome.wall_time_ns / 1'000'000) : bind::Ref::borrow(Py_None));
  return data;
}

// A null result means the kind has no event here; dispatch then returns before emitting or running
// hooks, as it does for Completed.
const char* event_member(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Retrying: return "JOB_RETRYING";
    case OutcomeKind::Dead: return "JOB_DEAD";
    case OutcomeKind::Cancelled: return "JOB_CANCELLED";
    case OutcomeKind::Completed: break;
  }
  return nullptr;
}

// Builds a small stand-alone object for the hooks to read. Its retry_count is a fixed 0; the
// outcome's real count reaches listeners in the event data and on_retry as its third argument.
bind::Ref hook_context(const JobOutcome& outcome) {
  bind::Ref namespace_type = import_attr("types", "SimpleNamespace");
  bind::Ref context = bind::check(PyObject_CallNoArgs(namespace_type.get()));
  bind::check_status(PyObject_SetAttrString(context.get(), "id", text(outcome.job_id).get()));
  bind::check_status(PyObject_SetAttrString(context.get(), "task_name", text(outcome.task_name).get()));
  bind::check_status(PyObject_SetAttrString(context.get(), "queue_name", text(outcome.queue).get()));
  bind::check_status(PyObject_SetAttrString(context.get(), "retry_count", bind::to_py(std::int32_t{0}).get()));
  return context;
}

// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they count
// as stopping.
bool stops_the_worker(const CaughtError& error) { return !PyErr_GivenExceptionMatches(error.type.get(), PyExc_Exception); }

[[noreturn]] void raise_again(CaughtError error) {
  // The exception must be pending again before the throw, because PythonErrorSet carries no
  // details itself.
  restore_error(std::move(error));
  throw bind::PythonErrorSet{};
}

// Calls hook `name` with `arguments` on every middleware of the task's
// chain. A failing hook is reported as a warning and the next one runs;
// only a failing report or chain, or a hook that stops the worker, ends the
// loop (thrown).
void run_hooks(PyObject* queue, const std::string& task_name, const char* name, std::initializer_list<PyObject*> arguments) {
  bind::Ref name_text = text(task_name);
  bind::Ref chain = bind::check(bind::calling_python(
      [&] { return PyObject_CallMethod(queue, "_get_middleware_chain", "O", name_text.get()); }));
  bind::Ref iterator = bind::check(PyObject_GetIter(chain.get()));
  bind::Ref args = bind::check(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  Py_ssize_t index = 0;
  for (PyObject* argument : arguments) {
    // PyTuple_SET_ITEM steals a reference while the arguments are borrowed from the caller, so
    // each needs one of its own. The finished tuple is reused for every middleware.
    Py_INCREF(argument);
    PyTuple_SET_ITEM(args.get(), index++, argument);
  }
  // PyIter_Next returns null both at the end and on an error; the check after the loop tells the
  // two apart.
  while (bind::Ref middleware = bind::Ref::steal(PyIter_Next(iterator.get()))) {
    // A middleware without this attribute leaves hook empty and an AttributeError pending, so it
    // is reported just like a hook that raised.
    bind::Ref hook = bind::Ref::steal(PyObject_GetAttrString(middleware.get(), name));
    bind::Ref returned =
        hook ? bind::Ref::steal(bind::calling_python([&] { return PyObject_Call(hook.get(), args.get(), nullptr); }))
             : bind::Ref{};
    if (returned) continue;
    // Fetching also clears the pending error, which the logging calls below need.
    CaughtError error = fetch_error();
    if (stops_the_worker(error)) raise_again(std::move(error));
    bind::Ref logger = bind::check(PyObject_CallFunction(import_attr("logging", "getLogger").get(), "s", "drovek"));
    std::string message = fmt::format("middleware {}() error: {}", name, exception_text(error.value.get()));
    bind::Ref message_text = text(message);
    bind::check(
        bind::calling_python([&] { return PyObject_CallMethod(logger.get(), "warning", "O", message_text.get()); }));
  }
  if (PyErr_Occurred()) throw bind::PythonErrorSet{};
}

void dispatch(const JobOutcome& outcome) {
  bind::Ref queue = import_attr("drovek.context", "_queue_ref");
  // With no queue set in the context there is nobody to tell, so the outcome is dropped quietly.
  if (queue.get() == Py_None) return;
  const char* member = event_member(outcome.kind);
  if (member == nullptr) return;
  bind::Ref event_type = import_attr("drovek.events", "EventType");
  bind::Ref event = bind::check(PyObject_GetAttrString(event_type.get(), member));
  bind::Ref data = event_data(outcome);
  bind::check(bind::calling_python(
      [&] { return PyObject_CallMethod(queue.get(), "_emit_event", "OO", event.get(), data.get()); }));

  // Returns before the timeout check, so a cancelled job gets on_cancel alone.
  if (outcome.kind == OutcomeKind::Cancelled) {
    bind::Ref context = hook_context(outcome);
    run_hooks(queue.get(), outcome.task_name, "on_cancel", {context.get()});
    return;
  }
  // This does not return: a timed-out job that is retried gets on_timeout and then on_retry, and a
  // dead one gets on_timeout and then on_dead_letter.
  if (outcome.timed_out) {
    bind::Ref context = hook_context(outcome);
    run_hooks(queue.get(), outcome.task_name, "on_timeout", {context.get()});
  }
  bind::Ref context = hook_context(outcome);
  // The outcome holds only the error's text, so hooks receive a new RuntimeError around it, not
  // the exception the task raised.
  bind::Ref exception = bind::check(PyObject_CallFunction(PyExc_RuntimeError, "O", text(outcome.error).get()));
  if (outcome.kind == OutcomeKind::Retrying) {
    bind::Ref retry_count = bind::to_py(outcome.retry_count);
    run_hooks(queue.get(), outcome.task_name, "on_retry", {context.get(), exception.get(), retry_count.get()});
  } else {
    run_hooks(queue.get(), outcome.task_name, "on_dead_letter", {context.get(), exception.get()});
  }
}

}  // namespace

void dispatch_worker_events(const JobOutcome& outcome) {
  // The listeners and hooks are the application's code.
  const util::ApplicationSignals application;
  try {
    dispatch(outcome);
  } catch (...) {
    // Covers C++ exceptions as well as Python ones, so both go through the same test and log line.
    CaughtError error = fetch_current_exception();
    if (stops_the_worker(error)) raise_again(std::move(error));
    log::error(kTarget, "[drovek] middleware dispatch error: {}", exception_text(error.value.get()));
  }
}

}  // namespace drovek::python
