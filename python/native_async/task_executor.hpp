#pragma once
// Runs the synchronous jobs of the native pool on threads that Python did
// not create; each job sends exactly one result.
#include "python/bind/python.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "core/storage/job.hpp"
#include "python/bind/ref.hpp"
#include "python/execution_pool.hpp"
#include "python/native_async/deadline_watch.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/native_async/shared_ref.hpp"

namespace drovek::python {

// One per pool, shared by its threads. What every job calls in the package
// (the serializer, the job context) is looked up by the first job that
// needs it and kept for the pool's life: a lookup that fails fails that job,
// and the next job tries again.
class TaskExecutor {
 public:
  // `async_executor` is the package's AsyncTaskExecutor, which awaits on its
  // event loop a coroutine that a task function returned.
  TaskExecutor(SharedPyRef task_registry, SharedPyRef retry_filters, SharedPyRef async_executor);
  ~TaskExecutor();

  // `task` is the job's registered function when the caller found it
  // already; when empty, the job looks it up in the registry itself. A job
  // with a time-out has its task function stopped by `deadlines` when it
  // runs `timeout_ms` past the start of this call, and fails as timed out;
  // an awaitable the function returned is awaited within that time too.
  // One that `deadlines` stopped as the worker leaves, and that raised,
  // reports nothing: the worker gives its job back. Its result carries the
  // job's claim.
  void execute(const SharedPyRef& task, const scheduler::DispatchedJob& dispatched, ResultSender& results,
               DeadlineWatch& deadlines);

  // The package's functions and names that every job calls.
  struct PackageRefs;

 private:
  // Needs the interpreter lock.
  const PackageRefs& package();

  SharedPyRef task_registry_;
  SharedPyRef retry_filters_;
  SharedPyRef async_executor_;
  std::mutex package_mutex_;
  std::unique_ptr<const PackageRefs> package_;
};

// The registered function, trying the module path of a name registered from
// a script run as __main__ (drovek.async_support.executor.find_task); raises
// its KeyError "task '<name>' not registered: ..." when there is none. Needs
// the lock.
bind::Ref find_task(PyObject* registry, const std::string& task_name);

// The error text of a caught exception; never fails. Needs the lock.
std::string encode_task_error(PyObject* type, PyObject* value, PyObject* traceback);

// The part of a failed call's traceback from the task's own frame on, as
// the package cuts it; the whole traceback when it cannot. Needs the lock.
bind::Ref from_task_frame(PyObject* task, bind::Ref traceback);

// The one-line error of a job whose task returned `value`, which the
// serializer refused with `error`; never fails. Needs the lock.
std::string encode_unstored_result(PyObject* value, const CaughtError& error);

// Whether a failure of `task_name` with an exception of `type` is retried,
// after the task's "dont_retry_on" and "retry_on" lists. Needs the lock.
bool should_retry(PyObject* retry_filters, const std::string& task_name, PyObject* type);

}  // namespace drovek::python
