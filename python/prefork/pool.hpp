#pragma once
// The prefork pool: task functions run in child interpreter processes, one
// job per child at a time, so CPU-bound tasks do not share one interpreter
// lock and a job past its time-out can be stopped by killing its child.
//
// Each child gets a job only while its slot is free, a result frees only
// its own job's slot, and every job the pool loses (a child that died or
// stopped making sense, a frame that could not be written) is reported as a
// failure that may be retried; a child in doubt is killed and started again
// before the next job, once the pause that keeps its restarts apart has
// passed. A job that finds every child down waits for one.
//
// The children are started before the worker claims anything: a worker
// none of whose children can start fails at once with a child's error,
// instead of claiming jobs it cannot run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/channel.hpp"
#include "python/execution_pool.hpp"
#include "python/native_async/pool.hpp"

namespace drovek::python {

namespace prefork {
class Dispatcher;
struct RunState;
}

class PreforkPool final : public ExecutionPool {
 public:
  // `give_back` returns a job received after stop to the queue unstarted;
  // `drain` is the worker's drain window, which its children's jobs get
  // once the pool stops.
  PreforkPool(std::size_t children, std::string app_path, std::string interpreter, GiveBackJob give_back,
              std::chrono::seconds drain);
  // Children started but never given a run are stopped here.
  ~PreforkPool() override;

  // Starts the children and waits for their handshakes; the error when none
  // started, and the pool then cannot run. Once, before `start`, without
  // the interpreter lock: a child may take its whole handshake limit.
  std::optional<std::string> start_children(ResultSender results);
  // Its task runs the children `start_children` started.
  std::function<void()> start(DispatchReceiver jobs, ResultSender results) override;
  bool stop() override;
  // The children holding a job.
  std::size_t running_jobs() override;
  // Kills every child, its job with it, and reports none of the jobs.
  void abandon_running() override;
  // Never waits: the request is queued for the cancel router, or dropped
  // when the pool is not running or 1024 requests are waiting.
  void cancel(const std::string& job_id) override;

 private:
  void run(DispatchReceiver& jobs);
  void give_back_queued(DispatchReceiver& jobs);

  std::size_t children_;
  std::string app_path_;
  std::string interpreter_;
  GiveBackJob give_back_;
  std::chrono::seconds drain_;
  std::atomic<bool> stopped_{false};
  // From start_children until the run takes it over.
  std::unique_ptr<prefork::Dispatcher> started_;
  // The run's shared state while the run lasts; not kept alive here, as it
  // holds a sender of the result channel.
  std::weak_ptr<prefork::RunState> run_state_;
  // Set only while the pool runs with at least one child.
  std::mutex cancel_mutex_;
  std::optional<util::Sender<std::string>> cancel_sender_;
};

// The program every child runs: DROVEK_PYTHON when set, else this process's
// own interpreter, so that the packages of its environment are found.
// Needs the interpreter lock.
std::string prefork_interpreter();

}  // namespace drovek::python
