#include "python/prefork/pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "python/prefork/cancel_router.hpp"
#include "python/prefork/dispatcher.hpp"
#include "python/prefork/run_state.hpp"
#include "python/prefork/shutdown.hpp"
#include "python/prefork/watchdog.hpp"

namespace drovek::python {

namespace {

using prefork::kTarget;

// How often an idle pool task looks at its stop flag; the closing of the
// dispatch channel wakes it at once.
constexpr std::chrono::milliseconds kReceiveWait{200};

// Stops the children of a run that never gave them a job, which have none
// to finish, and joins their readers.
void shut_down_unused(prefork::Dispatcher& dispatcher) {
  std::thread no_watchdog;
  std::thread no_router;
  prefork::shut_down_children(*dispatcher.state(), dispatcher.readers(), no_watchdog, no_router,
                              std::chrono::seconds{0});
}

}  // namespace

PreforkPool::PreforkPool(std::size_t children, std::string app_path, std::string interpreter, GiveBackJob give_back,
                         StartCheck may_start, std::chrono::seconds drain)
    : children_(children == 0 ? 1 : children),
      app_path_(std::move(app_path)),
      interpreter_(std::move(interpreter)),
      give_back_(std::move(give_back)),
      may_start_(std::move(may_start)),
      drain_(drain) {}

PreforkPool::~PreforkPool() {
  if (started_) shut_down_unused(*started_);
}

void PreforkPool::set_prefork_result_sink(std::shared_ptr<worker::SideChannel> channel) {
  side_channel_->set(std::move(channel));
}

protocol::Expected<std::unique_ptr<prefork::Dispatcher>, std::string> PreforkPool::spawn_children(
    ResultSender results) {
  auto dispatcher = std::make_unique<prefork::Dispatcher>(
      std::make_shared<prefork::RunState>(children_, std::move(results), side_channel_, give_back_), interpreter_,
      app_path_);
  {
    // Before the children start: a process that leaves meanwhile kills
    // those already started and keeps the others from starting, and so
    // does one that left before.
    std::lock_guard lock(run_state_mutex_);
    run_state_ = dispatcher->state();
    if (abandoned_) dispatcher->state()->abandoned.store(true);
  }
  // When none starts, the caller reports the error. A child taken into
  // service before the others failed, and that has left since, still has
  // its reader, which only a shutdown joins.
  if (std::optional<std::string> error = dispatcher->spawn_all()) {
    shut_down_unused(*dispatcher);
    return std::move(*error);
  }
  if (dispatcher->state()->abandoned.load()) return dispatcher;
  log::info(kTarget, "[drovek] prefork pool running with {} children", dispatcher->live_children());
  return dispatcher;
}

std::optional<std::string> PreforkPool::start_children(ResultSender results) {
  auto spawned = spawn_children(std::move(results));
  if (!spawned) return fmt::format("no prefork child started: {}", spawned.error());
  started_ = std::move(spawned.value());
  return std::nullopt;
}

std::function<void()> PreforkPool::start(DispatchReceiver jobs, ResultSender results) {
  return [this, jobs = std::move(jobs), results = std::move(results)]() mutable {
    run(jobs, results);
    // The owner learns that the pool side has ended once the last sender is
    // gone.
    results.release();
  };
}

bool PreforkPool::stop() { return stopped_.exchange(true); }

std::size_t PreforkPool::running_jobs() {
  const std::shared_ptr<prefork::RunState> state = current_run();
  return state ? state->slots.occupied() : 0;
}

void PreforkPool::abandon_running() {
  std::shared_ptr<prefork::RunState> state;
  {
    std::lock_guard lock(run_state_mutex_);
    abandoned_ = true;
    state = run_state_.lock();
  }
  if (state) prefork::abandon_children(*state);
}

std::shared_ptr<prefork::RunState> PreforkPool::current_run() {
  std::lock_guard lock(run_state_mutex_);
  return run_state_.lock();
}

void PreforkPool::cancel(const std::string& job_id) {
  std::lock_guard lock(cancel_mutex_);
  if (!cancel_sender_) return;
  std::string request = job_id;
  if (cancel_sender_->try_send(std::move(request)) == util::SendStatus::Full) {
    log::warn(kTarget, "[drovek] prefork cancel channel full, dropping cancel for {}", job_id);
  }
}

void PreforkPool::give_back_queued(DispatchReceiver& jobs) {
  // Closed first, so that nothing is sent after the last look.
  jobs.close();
  std::optional<scheduler::DispatchedJob> job;
  while (jobs.receive_for(std::chrono::milliseconds{0}, job) == util::ReceiveStatus::Item) {
    give_back_(*job, NotStarted::PoolStopping);
    job.reset();
  }
}

void PreforkPool::run(DispatchReceiver& jobs, const ResultSender& results) {
  // Let go of when the run ends rather than with the pool: its run state
  // holds a sender of the result channel.
  std::unique_ptr<prefork::Dispatcher> started = std::move(started_);
  if (!started) {
    auto spawned = spawn_children(results);
    if (!spawned) {
      log::error(kTarget, "[drovek] no prefork child started: {}", spawned.error());
      // Nothing will run what waits here; it goes back unstarted.
      give_back_queued(jobs);
      return;
    }
    started = std::move(spawned.value());
  }
  prefork::Dispatcher& dispatcher = *started;
  const std::shared_ptr<prefork::RunState>& state = dispatcher.state();

  auto [cancel_sender, cancel_receiver] = util::make_channel<std::string>(prefork::kCancelChannelCapacity);
  {
    std::lock_guard lock(cancel_mutex_);
    cancel_sender_.emplace(std::move(cancel_sender));
  }
  std::thread router = prefork::spawn_cancel_router(std::move(cancel_receiver), state);
  std::thread watchdog = prefork::spawn_prefork_watchdog(state);

  while (true) {
    std::optional<scheduler::DispatchedJob> job;
    const util::ReceiveStatus status = jobs.receive_for(kReceiveWait, job);
    if (status == util::ReceiveStatus::Closed) break;
    if (status == util::ReceiveStatus::Timeout) {
      if (stopped_.load()) break;
      continue;
    }
    if (stopped_.load()) {
      give_back_(*job, NotStarted::PoolStopping);
      break;
    }
    dispatcher.dispatch(std::move(*job), stopped_, give_back_, may_start_);
  }
  // What never reached a child goes back to the queue now, not after the
  // children have finished their jobs.
  give_back_queued(jobs);
  {
    std::lock_guard lock(cancel_mutex_);
    cancel_sender_.reset();
  }
  prefork::shut_down_children(*state, dispatcher.readers(), watchdog, router, drain_);
}

std::string prefork_interpreter() {
  if (const char* chosen = std::getenv("DROVEK_PYTHON"); chosen != nullptr) return chosen;
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  if (executable != nullptr && PyUnicode_Check(executable)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(executable, &size);
    if (text != nullptr && size > 0) return std::string(text, static_cast<std::size_t>(size));
    PyErr_Clear();
  }
  return "python";
}

}  // namespace drovek::python
