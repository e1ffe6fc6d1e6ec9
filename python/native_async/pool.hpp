#pragma once
// The native pool: synchronous task functions run on threads of this
// process, coroutine tasks go to the package's asynchronous executor, which
// reports through its PyResultSender. Permits bound each route.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "python/execution_pool.hpp"
#include "python/native_async/permit_pool.hpp"
#include "python/native_async/shared_ref.hpp"

namespace drovek::python {

// Takes back a job the pool received but will not start; called on the
// pool's thread, without the interpreter lock.
using GiveBackJob = std::function<void(const Job&)>;

class NativeAsyncPool final : public ExecutionPool {
 public:
  NativeAsyncPool(SharedPyRef task_registry, SharedPyRef retry_filters, SharedPyRef async_executor,
                  std::uint64_t sync_permits, std::uint64_t async_permits, GiveBackJob give_back);

  std::function<void()> start(DispatchReceiver jobs, ResultSender results) override;
  // Also ends a wait for a free permit: a stopped pool starts no more jobs,
  // and gives back the one in hand and those still in the channel.
  bool stop() override;
  // A native task ends as cancelled only by raising TaskCancelledError.
  void cancel(const std::string&) override {}

 private:
  void run(DispatchReceiver& jobs, ResultSender& results);
  bool is_coroutine_task(const std::string& task_name) const;
  // False when the pool was stopped before a permit came; the job is given back.
  bool submit_coroutine(Job job, const std::shared_ptr<PermitPool>& permits, ResultSender& results);
  void give_back_queued(DispatchReceiver& jobs);
  void close_permits();

  SharedPyRef task_registry_;
  SharedPyRef retry_filters_;
  SharedPyRef async_executor_;
  std::uint64_t sync_permits_;
  std::uint64_t async_permits_;
  GiveBackJob give_back_;
  std::atomic<bool> stopped_{false};
  // The permit pools of the running pool task, so that stop can close them.
  std::mutex permits_mutex_;
  std::vector<std::shared_ptr<PermitPool>> permits_;
};

}  // namespace drovek::python
