#include "python/native_async/task_executor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <variant>

#include "core/log.hpp"
#include "python/log_bridge.hpp"
#include "python/bind/convert.hpp"
#include "python/native_async/forked_process.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/native_async/result_send.hpp"
#include "python/task_lines.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = kTaskLinesTarget;

bind::Ref py_text(const std::string& text) {
  return bind::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

[[noreturn]] void raise_now(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw bind::PythonErrorSet{};
}

SharedPyRef module_attr(PyObject* module, const char* name) {
  return SharedPyRef(bind::check(PyObject_GetAttrString(module, name)));
}

SharedPyRef interned(const char* text) { return SharedPyRef(bind::check(PyUnicode_InternFromString(text))); }

}  // namespace

struct TaskExecutor::PackageRefs {
  SharedPyRef loads;
  SharedPyRef dumps;
  // drovek.context: its `_queue_ref` is read at each use, as the package may
  // point it at another queue.
  SharedPyRef context;
  SharedPyRef set_context;
  SharedPyRef clear_context;
  // Raised in a task function still running at its job's deadline, and in
  // every one still running as its worker leaves.
  SharedPyRef timeout_error;
  SharedPyRef stop_error;
  SharedPyRef queue_ref_name = interned("_queue_ref");
  SharedPyRef await_returned_name = interned("await_returned");
  SharedPyRef deserialize_name = interned("_deserialize_payload");
  SharedPyRef serialize_name = interned("_serialize_result");
};

namespace {

bind::Ref queue_ref(const TaskExecutor::PackageRefs& package) {
  return bind::check(PyObject_GetAttr(package.context.get(), package.queue_ref_name.get()));
}

bind::Ref deserialize(const TaskExecutor::PackageRefs& package, PyObject* task_name, PyObject* payload) {
  // No payload is a call without arguments, whatever the serializer: a job
  // stored by other means than the package's (a periodic schedule without
  // args, say) has none.
  if (PyBytes_GET_SIZE(payload) == 0) return bind::check(Py_BuildValue("(()O)", Py_None));
  bind::Ref queue = queue_ref(package);
  if (queue.get() == Py_None) {
    return bind::check(bind::calling_python([&] { return PyObject_CallOneArg(package.loads.get(), payload); }));
  }
  PyObject* arguments[] = {queue.get(), task_name, payload};
  return bind::check(bind::calling_python([&] {
    return PyObject_VectorcallMethod(package.deserialize_name.get(), arguments, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
  }));
}

// The function's arguments, borrowed from the unpacked payload.
struct CallArguments {
  PyObject* args;
  PyObject* kwargs;
};

CallArguments unpack(PyObject* payload) {
  if (!PyTuple_Check(payload)) raise_now(PyExc_TypeError, "expected payload to be a tuple, got '" + bind::type_name(payload) + "'");
  Py_ssize_t size = PyTuple_GET_SIZE(payload);
  if (size != 2) {
    raise_now(PyExc_ValueError, "expected payload to be a 2-tuple (args, kwargs), got " + std::to_string(size) + "-tuple");
  }
  PyObject* args = PyTuple_GET_ITEM(payload, 0);
  PyObject* kwargs = PyTuple_GET_ITEM(payload, 1);
  if (!PyTuple_Check(args)) raise_now(PyExc_TypeError, "expected payload args to be a tuple, got '" + bind::type_name(args) + "'");
  if (kwargs != Py_None && !PyDict_Check(kwargs)) {
    raise_now(PyExc_TypeError, "expected payload kwargs to be a dict or None, got '" + bind::type_name(kwargs) + "'");
  }
  return {args, kwargs == Py_None ? nullptr : kwargs};
}

// A job's deadline, and what ended the job's task function: its deadline,
// its worker's leaving, or nothing but itself.
struct JobDeadline {
  DeadlineWatch& watch;
  std::optional<DeadlineWatch::Clock::time_point> at;
  DeadlineWatch::Stopped stopped = DeadlineWatch::Stopped::No;
};

// A plain function's call may return a coroutine (a decorator over an
// `async def`, which the task's declaration cannot tell apart): the
// asynchronous executor awaits it on its loop, as it awaits a coroutine
// task, while this thread waits for it with its job, permit and result.
bool is_awaitable(PyObject* value) {
  const PyAsyncMethods* methods = Py_TYPE(value)->tp_as_async;
  return methods != nullptr && methods->am_await != nullptr;
}

// How the executor's await_returned ended, besides with the value: its
// TIMED_OUT and LEFT.
constexpr long kAwaitTimedOut = 1;
constexpr long kAwaitLeft = 2;

// What the awaitable gave; stopped by the job's deadline or its worker's
// leaving, it raises as a stopped task function does.
bind::Ref await_returned(PyObject* executor, PyObject* function, bind::Ref awaitable, const Job& job,
                         const TaskExecutor::PackageRefs& package, JobDeadline& deadline) {
  bind::Ref id = py_text(job.id);
  bind::Ref name = py_text(job.task_name);
  bind::Ref timeout_ms = bind::check(PyLong_FromLongLong(job.timeout_ms));
  bind::Ref seconds_left = bind::Ref::borrow(Py_None);
  if (deadline.at) {
    const std::chrono::duration<double> left = *deadline.at - DeadlineWatch::Clock::now();
    seconds_left = bind::check(PyFloat_FromDouble(left.count()));
  }
  PyObject* arguments[] = {executor, awaitable.get(), function, id.get(), name.get(), timeout_ms.get(),
                           seconds_left.get()};
  bind::Ref answer = bind::check(bind::calling_python([&] {
    return PyObject_VectorcallMethod(package.await_returned_name.get(), arguments, 7 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
  }));
  // (how it ended, value)
  if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
    raise_now(PyExc_TypeError, "await_returned must answer a 2-tuple, got '" + bind::type_name(answer.get()) + "'");
  }
  const long how = PyLong_AsLong(PyTuple_GET_ITEM(answer.get(), 0));
  if (how == -1 && PyErr_Occurred()) throw bind::PythonErrorSet{};
  if (how == kAwaitTimedOut || how == kAwaitLeft) {
    const bool timed_out = how == kAwaitTimedOut;
    deadline.stopped = timed_out ? DeadlineWatch::Stopped::Deadline : DeadlineWatch::Stopped::Leaving;
    PyErr_SetNone(timed_out ? package.timeout_error.get() : package.stop_error.get());
    throw bind::PythonErrorSet{};
  }
  return bind::Ref::borrow(PyTuple_GET_ITEM(answer.get(), 1));
}

// The call of the task function: the one stretch of the job its deadline,
// or its worker's leaving, may interrupt.
bind::Ref call_task(PyObject* function, CallArguments arguments, const Job& job,
                    const TaskExecutor::PackageRefs& package, JobDeadline& deadline, PyObject* executor) {
  const ProcessNote process;
  const std::uint64_t ticket =
      deadline.watch.arm(job, deadline.at, {package.timeout_error.get(), package.stop_error.get()});
  bind::Ref returned = bind::Ref::steal(
      bind::calling_python([&] { return PyObject_Call(function, arguments.args, arguments.kwargs); }));
  // Before the watch is touched: in a process the task forked, its thread
  // is gone and its lock may have been held at the fork.
  if (process.forked()) leave_forked_process(function);
  // A function that returned a value has succeeded, even one that caught
  // the exception on the way. One that raised once stopped was stopped,
  // whatever it made of the exception.
  const DeadlineWatch::Stopped stopped = deadline.watch.disarm(ticket);
  if (!returned) {
    deadline.stopped = stopped;
    throw bind::PythonErrorSet{};
  }
  if (is_awaitable(returned.get())) {
    return await_returned(executor, function, std::move(returned), job, package, deadline);
  }
  return returned;
}

// A value the task returned that could not be made into stored bytes, with
// the job's one-line error that says so.
struct UnstoredResult {
  std::string error;
};

std::optional<Bytes> serialize(const TaskExecutor::PackageRefs& package, PyObject* task_name, PyObject* value) {
  if (value == Py_None) return std::nullopt;
  bind::Ref queue = queue_ref(package);
  bind::Ref serialized;
  if (queue.get() == Py_None) {
    serialized = bind::check(bind::calling_python([&] { return PyObject_CallOneArg(package.dumps.get(), value); }));
  } else {
    PyObject* arguments[] = {queue.get(), task_name, value};
    serialized = bind::check(bind::calling_python([&] {
      return PyObject_VectorcallMethod(package.serialize_name.get(), arguments, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       nullptr);
    }));
  }
  return bind::from_py<Bytes>(serialized.get());
}

// Steps from the lookup to the serialized result; every failure is thrown.
// The context is cleared whenever it was set, whatever happened after.
std::optional<Bytes> run_task(const TaskExecutor::PackageRefs& package, PyObject* registry, PyObject* executor,
                              PyObject* task, const Job& job, JobDeadline& deadline) {
  bind::Ref function = task != nullptr ? bind::Ref::borrow(task) : find_task(registry, job.task_name);
  bind::Ref name = py_text(job.task_name);
  {
    bind::Ref id = py_text(job.id);
    bind::Ref queue = py_text(job.queue);
    bind::Ref retry_count = bind::check(PyLong_FromLong(job.retry_count));
    PyObject* arguments[] = {id.get(), name.get(), retry_count.get(), queue.get()};
    bind::check(
        bind::calling_python([&] { return PyObject_Vectorcall(package.set_context.get(), arguments, 4, nullptr); }));
  }
  bind::Ref returned;
  std::optional<CaughtError> failed;
  try {
    bind::Ref payload = bind::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                              static_cast<Py_ssize_t>(job.payload.size())));
    bind::Ref arguments = deserialize(package, name.get(), payload.get());
    returned = call_task(function.get(), unpack(arguments.get()), job, package, deadline, executor);
  } catch (...) {
    failed = fetch_current_exception();
    failed->traceback = from_task_frame(function.get(), std::move(failed->traceback));
  }
  if (!bind::Ref::steal(bind::calling_python([&] { return PyObject_CallNoArgs(package.clear_context.get()); }))) {
    PyErr_Clear();
  }
  if (failed) {
    restore_error(std::move(*failed));
    throw bind::PythonErrorSet{};
  }
  try {
    return serialize(package, name.get(), returned.get());
  } catch (...) {
    CaughtError error = fetch_current_exception();
    throw UnstoredResult{encode_unstored_result(returned.get(), error)};
  }
}

std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(elapsed).count();
  if (ns <= 0) return 0;
  if (ns >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ns);
}

struct FailureVerdict {
  std::string error;
  bool cancelled = false;
  bool retry = true;
  bool timed_out = false;
};

bool is_cancellation(PyObject* type) {
  try {
    bind::Ref cancelled = import_attr("drovek.exceptions", "TaskCancelledError");
    int is_subclass = PyObject_IsSubclass(type, cancelled.get());
    if (is_subclass < 0) throw bind::PythonErrorSet{};
    return is_subclass == 1;
  } catch (const bind::PythonErrorSet&) {
    PyErr_Clear();
    return false;
  }
}

FailureVerdict judge(CaughtError error, PyObject* retry_filters, const std::string& task_name) {
  FailureVerdict verdict;
  verdict.error = encode_task_error(error.type.get(), error.value.get(), error.traceback.get());
  verdict.cancelled = is_cancellation(error.type.get());
  if (!verdict.cancelled) verdict.retry = should_retry(retry_filters, task_name, error.type.get());
  return verdict;
}

}  // namespace

bind::Ref find_task(PyObject* registry, const std::string& task_name) {
  if (!PyDict_Check(registry)) raise_now(PyExc_TypeError, "task registry must be a dict, got '" + bind::type_name(registry) + "'");
  bind::Ref name = py_text(task_name);
  PyObject* found = PyDict_GetItemWithError(registry, name.get());
  if (found != nullptr) return bind::Ref::borrow(found);
  if (PyErr_Occurred()) throw bind::PythonErrorSet{};
  // Rare: the package's own look-up, the one every pool shares, tries the
  // name of a task sent from a script run as __main__ and otherwise says how
  // to make the task known to the worker.
  bind::Ref executor = bind::check(PyImport_ImportModule("drovek.async_support.executor"));
  bind::Ref function = bind::Ref::steal(PyObject_CallMethod(executor.get(), "find_task", "OO", registry, name.get()));
  if (function) return function;
  // The job's error is the refusal alone: the look-up's frames are ours,
  // and tell whoever reads it nothing.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) PyException_SetTraceback(value, Py_None);
  Py_XDECREF(traceback);
  PyErr_Restore(type, value, nullptr);
  throw bind::PythonErrorSet{};
}

TaskExecutor::TaskExecutor(SharedPyRef task_registry, SharedPyRef retry_filters, SharedPyRef async_executor)
    : task_registry_(std::move(task_registry)),
      retry_filters_(std::move(retry_filters)),
      async_executor_(std::move(async_executor)) {}

TaskExecutor::~TaskExecutor() = default;

const TaskExecutor::PackageRefs& TaskExecutor::package() {
  {
    std::lock_guard lock(package_mutex_);
    if (package_) return *package_;
  }
  // Imports may run Python code, which lets another job's thread look the
  // same things up meanwhile; the first to finish is kept.
  bind::Ref cloudpickle = import_module("cloudpickle");
  bind::Ref context = import_module("drovek.context");
  bind::Ref exceptions = import_module("drovek.exceptions");
  auto found = std::make_unique<PackageRefs>(PackageRefs{
      .loads = module_attr(cloudpickle.get(), "loads"),
      .dumps = module_attr(cloudpickle.get(), "dumps"),
      .context = SharedPyRef(bind::Ref::borrow(context.get())),
      .set_context = module_attr(context.get(), "_set_context"),
      .clear_context = module_attr(context.get(), "_clear_context"),
      .timeout_error = module_attr(exceptions.get(), "TaskTimeoutError"),
      .stop_error = module_attr(exceptions.get(), "WorkerStoppedError"),
  });
  std::lock_guard lock(package_mutex_);
  if (!package_) package_ = std::move(found);
  return *package_;
}

void TaskExecutor::execute(const SharedPyRef& task, const scheduler::DispatchedJob& dispatched, ResultSender& results,
                           DeadlineWatch& deadlines) {
  const Job& job = dispatched.job;
  const ProcessNote process;
  const auto start = std::chrono::steady_clock::now();
  JobDeadline deadline{deadlines, deadline_after(start, job.timeout_ms)};
  std::optional<Bytes> value;
  std::optional<CaughtError> error;
  std::int64_t wall_time_ns = 0;
  std::optional<FailureVerdict> verdict;
  {
    // The two info records are written while this thread holds the
    // interpreter lock, so the bridge hands them to Python at once.
    GilHeld gil;
    const bool info = log_enabled(log::Level::Info, kTarget);
    if (info) log_task_received(job.task_name, job.id);
    try {
      value = run_task(package(), task_registry_.get(), async_executor_.get(), task.get(), job, deadline);
    } catch (UnstoredResult& unstored) {
      // The body ran: running it again would only return another such value.
      verdict = FailureVerdict{std::move(unstored.error), false, false, false};
    } catch (...) {
      error = fetch_current_exception();
    }
    wall_time_ns = elapsed_ns(start);
    if (deadline.stopped == DeadlineWatch::Stopped::Leaving) {
      // Not an outcome of the job's: the worker gives the job back once this
      // has left, and this try leaves no trace in the store.
      error.reset();
      if (info) log::info(kTarget, "[drovek] Task {}[{}] stopped: its worker is leaving", job.task_name, job.id);
      return;
    }
    if (deadline.stopped == DeadlineWatch::Stopped::Deadline) {
      // Retried whatever the task's retry filters say: running out of time
      // is the job's outcome, not an error the task chose to raise.
      verdict = FailureVerdict{fmt::format("job timed out after {}ms", job.timeout_ms), false, true, true};
    } else if (error) {
      verdict = judge(std::move(*error), retry_filters_.get(), job.task_name);
    } else if (!verdict && info) {
      log_task_succeeded(job.task_name, job.id, wall_time_ns);
    }
    error.reset();
    // A process forked outside the task's own call (by a serializer, say)
    // reports nothing either.
    if (process.forked()) leave_forked_process(task.get());
  }

  if (!verdict) {
    scheduler::SuccessResult success{job.id, job.task_name, std::move(value), wall_time_ns};
    success.claim = dispatched.claim;
    send_result_waiting(results, std::move(success));
    return;
  }
  if (verdict->cancelled) {
    scheduler::CancelledResult cancelled{job.id, job.task_name, wall_time_ns};
    cancelled.claim = dispatched.claim;
    send_result_waiting(results, std::move(cancelled));
    return;
  }
  scheduler::FailureResult failure{job.id,          job.task_name,  std::move(verdict->error),
                                   job.retry_count, job.max_retries, wall_time_ns,
                                   verdict->retry,  verdict->timed_out};
  failure.claim = dispatched.claim;
  send_result_waiting(results, std::move(failure));
}

}  // namespace drovek::python
