#pragma once
// The native pool: synchronous task functions run on threads of this
// process, coroutine tasks go to the package's asynchronous executor, which
// reports through its PyResultSender. Permits bound each route. Each route
// stops a job that runs past its time-out where it runs: a synchronous task
// function by an exception raised in its thread, a coroutine by cancelling
// it. A worker that leaves stops its synchronous task functions so too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/execution_pool.hpp"
#include "python/native_async/permit_pool.hpp"
#include "python/native_async/running_tasks.hpp"
#include "python/native_async/shared_ref.hpp"
#include "python/native_async/task_executor.hpp"

namespace drovek::python {

// Why a job goes back unstarted: the pool is stopping (or leaving), or the
// prefork child it was sent to left on a stop signal before starting it,
// while the pool goes on.
enum class NotStarted { PoolStopping, ChildLeft };
// Takes back a job the pool received but will not start; called on the
// pool's thread, without the interpreter lock.
using GiveBackJob = std::function<void(const scheduler::DispatchedJob&, NotStarted)>;
// Asked right before a job starts, once it has a thread or a child: false
// when it must not run, and has been let go of already (the pool neither
// runs nor reports it). Called on the pool's thread, without the
// interpreter lock; it may ask the store.
using StartCheck = std::function<bool(const scheduler::DispatchedJob&)>;

class NativeAsyncPool final : public ExecutionPool {
 public:
  NativeAsyncPool(SharedPyRef task_registry, SharedPyRef retry_filters, SharedPyRef async_executor,
                  std::uint64_t sync_permits, std::uint64_t async_permits, GiveBackJob give_back,
                  StartCheck may_start);

  std::function<void()> start(DispatchReceiver jobs, ResultSender results) override;
  // Also ends a wait for a free permit: a stopped pool starts no more jobs,
  // and gives back the one in hand and those still in the channel.
  bool stop() override;
  // Each running job holds one permit of its route until it has reported.
  std::size_t running_jobs() override;
  // Raises drovek.exceptions.WorkerStoppedError in every synchronous task
  // function, as a time-out does, cancels every coroutine, and starts no
  // more; a task stopped so that raises reports nothing. A coroutine is
  // running until it has ended: one that blocks the event loop holds its
  // job, and every other coroutine's, until it returns.
  void abandon_running() override;
  std::vector<std::string> jobs_still_running() override;
  // A native task ends as cancelled only by raising TaskCancelledError.
  void cancel(const std::string&) override {}

 private:
  // A task name that resolves to a registered function. The registry is
  // fixed for the pool's life, so each name is looked up once.
  struct KnownTask {
    SharedPyRef function;
    bool coroutine = false;
  };

  void run(DispatchReceiver& jobs, ResultSender& results);
  // Null for a name that resolves to no function: its job is synchronous and
  // fails in the executor's own lookup. Such names are not kept, so a stream
  // of unknown names cannot grow the cache.
  const KnownTask* known_task(const std::string& task_name);
  // The `_drovek_is_async` flag of the function registered under exactly
  // this name. Needs the interpreter lock.
  bool is_coroutine_task(const std::string& task_name) const;
  // False when the pool was stopped before a permit came; the job is given back.
  // A job the start check refuses takes no permit and answers true.
  bool submit_coroutine(scheduler::DispatchedJob dispatched, const std::shared_ptr<PermitPool>& permits,
                        ResultSender& results);
  void give_back_queued(DispatchReceiver& jobs);
  void close_permits();

  SharedPyRef task_registry_;
  SharedPyRef async_executor_;
  TaskExecutor executor_;
  std::uint64_t sync_permits_;
  std::uint64_t async_permits_;
  GiveBackJob give_back_;
  StartCheck may_start_;
  std::atomic<bool> stopped_{false};
  // Touched only by the pool task's thread; a hit needs no interpreter lock.
  std::unordered_map<std::string, KnownTask> known_tasks_;
  // The permit pools of the running pool task, so that stop can close them.
  std::mutex permits_mutex_;
  std::vector<std::shared_ptr<PermitPool>> permits_;
  RunningTasks running_tasks_;
};

}  // namespace drovek::python
