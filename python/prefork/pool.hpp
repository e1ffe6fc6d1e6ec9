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
// Under run_worker the children are started before the worker claims
// anything: a worker none of whose children can start fails at once with a
// child's error, instead of claiming jobs it cannot run. An owner that does
// not start them first has the pool's task start them.
//
// A child's progress and task-log lines go to the side channel installed
// with `set_prefork_result_sink`, which also names the middleware each job
// runs without; with none installed they are dropped.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/protocol/error.hpp"
#include "core/util/channel.hpp"
#include "core/worker/side_channel.hpp"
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
  // `may_start` has the last word before a job goes to a child; `drain` is
  // the worker's drain window, which its children's jobs get once the pool
  // stops.
  PreforkPool(std::size_t children, std::string app_path, std::string interpreter, GiveBackJob give_back,
              StartCheck may_start, std::chrono::seconds drain);
  // Children started but never given a run are stopped here.
  ~PreforkPool() override;

  // Replaces any side channel installed before; may come while the pool
  // runs, and counts from the next frame or job on.
  void set_prefork_result_sink(std::shared_ptr<worker::SideChannel> channel);
  // Starts the children and waits for their handshakes; the error when none
  // started, and the pool then cannot run. At most once, before `start`,
  // without the interpreter lock: a child may take its whole handshake
  // limit.
  std::optional<std::string> start_children(ResultSender results);
  // Its task runs the children `start_children` started. Without them it
  // starts the children itself, on the thread that drives it; when none
  // starts, it gives back what waits in the dispatch channel and ends at
  // once.
  std::function<void()> start(DispatchReceiver jobs, ResultSender results) override;
  bool stop() override;
  // The children holding a job.
  std::size_t running_jobs() override;
  // Kills every child, its job with it, and reports none of the jobs.
  // While `start_children` runs, it also has the children still starting
  // killed rather than waited for; before, it keeps any from starting.
  void abandon_running() override;
  // Never waits: the request is queued for the cancel router, or dropped
  // when the pool is not running or 1024 requests are waiting.
  void cancel(const std::string& job_id) override;

 private:
  // A run's dispatcher with its children started; none when not one
  // started, logged, with the first child's error.
  protocol::Expected<std::unique_ptr<prefork::Dispatcher>, std::string> spawn_children(ResultSender results);
  void run(DispatchReceiver& jobs, const ResultSender& results);
  std::shared_ptr<prefork::RunState> current_run();
  void give_back_queued(DispatchReceiver& jobs);

  std::size_t children_;
  std::string app_path_;
  std::string interpreter_;
  GiveBackJob give_back_;
  StartCheck may_start_;
  std::chrono::seconds drain_;
  std::atomic<bool> stopped_{false};
  // Shared with every run's threads, which read it afresh at each use.
  std::shared_ptr<worker::SideChannelSlot> side_channel_ = std::make_shared<worker::SideChannelSlot>();
  // From start_children until the run takes it over.
  std::unique_ptr<prefork::Dispatcher> started_;
  // The run's shared state while the run lasts; not kept alive here, as it
  // holds a sender of the result channel. Set on the thread that starts the
  // children, read on the owner's.
  std::mutex run_state_mutex_;
  std::weak_ptr<prefork::RunState> run_state_;
  // Whether abandon_running has come, under the same lock: a run that
  // begins after it begins abandoned.
  bool abandoned_ = false;
  // Set only while the pool runs with at least one child.
  std::mutex cancel_mutex_;
  std::optional<util::Sender<std::string>> cancel_sender_;
};

// The program every child runs: DROVEK_PYTHON when set, else this process's
// own interpreter, so that the packages of its environment are found.
// Needs the interpreter lock.
std::string prefork_interpreter();

}  // namespace drovek::python
