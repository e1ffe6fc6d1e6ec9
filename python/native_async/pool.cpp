#include "python/native_async/pool.hpp"

#include <chrono>
#include <optional>

#include "core/log.hpp"
#include "python/bind/convert.hpp"
#include "python/native_async/blocking_runners.hpp"
#include "python/native_async/deadline_watch.hpp"
#include "python/native_async/permit_pool.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/native_async/result_send.hpp"
#include "python/native_async/task_executor.hpp"
#include "python/py_job_permit.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker::pool";
// How often an idle pool task looks up from the channel; it ends on the
// channel's closing, which wakes it at once.
constexpr std::chrono::milliseconds kReceiveWait{500};

bind::Ref py_text(const std::string& text) {
  return bind::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The claim as the asynchronous executor hands it back with the job's
// outcome: (owner, token).
bind::Ref py_claim(const ExecutionClaim& claim) {
  bind::Ref owner = py_text(claim.owner);
  bind::Ref token = py_text(claim.token);
  return bind::check(PyTuple_Pack(2, owner.get(), token.get()));
}

}  // namespace

NativeAsyncPool::NativeAsyncPool(SharedPyRef task_registry, SharedPyRef retry_filters, SharedPyRef async_executor,
                                 std::uint64_t sync_permits, std::uint64_t async_permits, GiveBackJob give_back,
                                 StartCheck may_start)
    : task_registry_(std::move(task_registry)),
      async_executor_(std::move(async_executor)),
      executor_(task_registry_, std::move(retry_filters), async_executor_),
      sync_permits_(sync_permits),
      async_permits_(async_permits),
      give_back_(std::move(give_back)),
      may_start_(std::move(may_start)) {}

std::function<void()> NativeAsyncPool::start(DispatchReceiver jobs, ResultSender results) {
  return [this, jobs = std::move(jobs), results = std::move(results)]() mutable { run(jobs, results); };
}

bool NativeAsyncPool::stop() {
  bool was_stopped = stopped_.exchange(true);
  close_permits();
  return was_stopped;
}

void NativeAsyncPool::abandon_running() {
  running_tasks_.stop_all();
  if (async_executor_.get() == nullptr) return;
  GilHeld gil;
  call_async_executor(async_executor_.get(), "abandon");
}

std::vector<std::string> NativeAsyncPool::jobs_still_running() {
  std::vector<std::string> jobs = running_tasks_.job_ids();
  if (async_executor_.get() == nullptr) return jobs;
  GilHeld gil;
  try {
    bind::Ref coroutines = bind::check(bind::calling_python(
        [&] { return PyObject_CallMethod(async_executor_.get(), "running_job_ids", nullptr); }));
    for (std::string& id : bind::from_py<std::vector<std::string>>(coroutines.get())) jobs.push_back(std::move(id));
  } catch (...) {
    CaughtError error = fetch_current_exception();
    log::error(kTarget, "[drovek] could not tell which coroutines still run: {}", exception_text(error.value.get()));
  }
  return jobs;
}

std::size_t NativeAsyncPool::running_jobs() {
  std::lock_guard lock(permits_mutex_);
  std::size_t running = 0;
  for (const auto& permits : permits_) running += static_cast<std::size_t>(permits->in_use());
  return running;
}

void NativeAsyncPool::close_permits() {
  std::lock_guard lock(permits_mutex_);
  for (const auto& permits : permits_) permits->close();
}

const NativeAsyncPool::KnownTask* NativeAsyncPool::known_task(const std::string& task_name) {
  if (auto found = known_tasks_.find(task_name); found != known_tasks_.end()) return &found->second;
  GilHeld gil;
  const bool coroutine = is_coroutine_task(task_name);
  bind::Ref function;
  try {
    function = find_task(task_registry_.get(), task_name);
  } catch (const bind::PythonErrorSet&) {
    PyErr_Clear();
    return nullptr;
  }
  return &known_tasks_.emplace(task_name, KnownTask{SharedPyRef(std::move(function)), coroutine}).first->second;
}

bool NativeAsyncPool::is_coroutine_task(const std::string& task_name) const {
  bool coroutine = false;
  PyObject* registry = task_registry_.get();
  if (registry != nullptr && PyDict_Check(registry)) {
    bind::Ref name = bind::Ref::steal(PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size())));
    PyObject* function = name ? PyDict_GetItemWithError(registry, name.get()) : nullptr;
    if (function != nullptr) {
      bind::Ref held = bind::Ref::borrow(function);
      bind::Ref flag = bind::Ref::steal(PyObject_GetAttrString(function, "_drovek_is_async"));
      if (flag) {
        try {
          coroutine = bind::from_py<bool>(flag.get());
        } catch (const bind::PythonErrorSet&) {
        }
      }
    }
  }
  PyErr_Clear();
  return coroutine;
}

bool NativeAsyncPool::submit_coroutine(scheduler::DispatchedJob dispatched, const std::shared_ptr<PermitPool>& permits,
                                       ResultSender& results) {
  if (!permits->acquire()) {
    give_back_(dispatched, NotStarted::PoolStopping);
    return false;
  }
  if (!may_start_(dispatched)) {
    permits->release(1);
    return true;
  }
  const Job& job = dispatched.job;
  std::optional<std::string> failure;
  bool refused = false;
  {
    GilHeld gil;
    try {
      bind::Ref payload = bind::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                                static_cast<Py_ssize_t>(job.payload.size())));
      bind::Ref permit = create_py_job_permit(Permit{permits, 1});
      bind::Ref id = py_text(job.id);
      bind::Ref name = py_text(job.task_name);
      bind::Ref queue = py_text(job.queue);
      bind::Ref retry_count = bind::check(PyLong_FromLong(job.retry_count));
      bind::Ref max_retries = bind::check(PyLong_FromLong(job.max_retries));
      bind::Ref timeout_ms = bind::check(PyLong_FromLongLong(job.timeout_ms));
      // The start check lets no job start without its claim; were one to,
      // its submission fails here and its job goes back to the queue.
      bind::Ref claim = py_claim(dispatched.claim.value());
      bind::Ref method = py_text("submit_job");
      PyObject* arguments[] = {async_executor_.get(), id.get(),         name.get(),       payload.get(),
                               retry_count.get(),     max_retries.get(), queue.get(),     timeout_ms.get(),
                               claim.get(),           permit.get()};
      bind::Ref taken = bind::check(bind::calling_python([&] {
        return PyObject_VectorcallMethod(method.get(), arguments, 10 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }));
      // The worker is leaving: the job goes back with the others, its
      // permit with the coroutine never made.
      if (taken.get() == Py_False) refused = true;
    } catch (...) {
      CaughtError error = fetch_current_exception();
      failure = exception_text(error.value.get());
    }
  }
  if (refused) {
    give_back_(dispatched, NotStarted::PoolStopping);
    return false;
  }
  if (!failure) return true;
  log::error(kTarget, "[drovek] Failed to submit async task {}[{}]: {}", job.task_name, job.id, *failure);
  scheduler::FailureResult failed{job.id,          job.task_name,    "async submit error: " + *failure,
                                  job.retry_count, job.max_retries, 0,
                                  true,            false};
  failed.claim = dispatched.claim;
  send_result_waiting(results, std::move(failed));
  return true;
}

void NativeAsyncPool::give_back_queued(DispatchReceiver& jobs) {
  // Closed first: a job sent after the last receive would otherwise be
  // stranded in a channel nobody reads; the poller gives back what it
  // cannot send.
  jobs.close();
  std::optional<scheduler::DispatchedJob> job;
  while (jobs.receive_for(std::chrono::milliseconds{0}, job) == util::ReceiveStatus::Item) {
    give_back_(*job, NotStarted::PoolStopping);
    job.reset();
  }
}

void NativeAsyncPool::run(DispatchReceiver& jobs, ResultSender& results) {
  // Looks up new task names and hands coroutine jobs over; declared first,
  // so that it outlives the runners' wait for their jobs.
  const ThreadStateKept thread_state;
  auto sync_permits = std::make_shared<PermitPool>(sync_permits_);
  auto async_permits = std::make_shared<PermitPool>(async_permits_);
  {
    std::lock_guard lock(permits_mutex_);
    permits_ = {sync_permits, async_permits};
  }
  if (stopped_.load()) close_permits();
  // Outlives the runners, so that a job still running while they wait for
  // it at the end is stopped at its deadline, or as the worker leaves, too.
  DeadlineWatch deadlines;
  const RunningTasks::Watching watching(running_tasks_, deadlines);
  // Declared after the permit pools: its destructor waits for the running
  // jobs, which give their permits back on the way out.
  BlockingRunners runners(sync_permits_);
  while (true) {
    std::optional<scheduler::DispatchedJob> job;
    util::ReceiveStatus status = jobs.receive_for(kReceiveWait, job);
    if (status == util::ReceiveStatus::Timeout) continue;
    if (status == util::ReceiveStatus::Closed) break;
    if (stopped_.load()) {
      give_back_(*job, NotStarted::PoolStopping);
      break;
    }
    const KnownTask* task = known_task(job->job.task_name);
    if (task != nullptr && task->coroutine) {
      if (!submit_coroutine(std::move(*job), async_permits, results)) break;
      continue;
    }
    if (!sync_permits->acquire()) {
      give_back_(*job, NotStarted::PoolStopping);
      break;
    }
    if (!running_tasks_.enter(job->job.id)) {
      sync_permits->release(1);
      give_back_(*job, NotStarted::PoolStopping);
      break;
    }
    if (!may_start_(*job)) {
      running_tasks_.leave(job->job.id);
      sync_permits->release(1);
      continue;
    }
    runners.run([this, function = task != nullptr ? task->function : SharedPyRef(), job = std::move(*job), results,
                 sync_permits, &deadlines]() mutable {
      executor_.execute(function, job, results, deadlines);
      sync_permits->release(1);
      // Its result is in the channel: a leaving worker that finds it gone
      // finds its outcome there.
      running_tasks_.leave(job.job.id);
    });
  }
  // Before the runners wait for the jobs still running: what never started
  // goes back to the queue now, not once a long task has ended.
  give_back_queued(jobs);
}

}  // namespace drovek::python
