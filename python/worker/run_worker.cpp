// PyQueue.run_worker: registers the worker, builds the scheduler and the
// pool (native, or prefork children), runs them on a worker thread, and
// finalizes their results on the calling thread until a shutdown has
// drained or the pool side ended, or leaves (leaving.hpp) when it must not
// wait any longer.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/maintenance_reap.hpp"
#include "core/scheduler/poll_loop.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/worker_dispatch.hpp"
#include "core/util/thread_signals.hpp"
#include "core/uuid.hpp"
#include "python/bind/gil.hpp"
#include "python/execution_pool.hpp"
#include "python/log_bridge.hpp"
#include "python/native_async/pool.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/prefork/pool.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/worker/claims_held_here.hpp"
#include "python/worker/give_back.hpp"
#include "python/worker/keepalive.hpp"
#include "python/worker/leaving.hpp"
#include "python/worker/package_calls.hpp"
#include "python/worker/queue_configs.hpp"
#include "python/worker/registration.hpp"
#include "python/worker/result_loop.hpp"
#include "python/worker/start_check.hpp"
#include "python/worker/stop_as_it_starts.hpp"
#include "python/worker/stop_at_exit.hpp"
#include "python/worker/store_side_channel.hpp"
#include "python/worker/task_settings.hpp"
#include "python/worker/worker_methods.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";
constexpr std::uint64_t kDefaultDrainSecs = 30;

std::string join_names(const std::vector<std::string>& names, std::string_view separator) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += separator;
    joined += name;
  }
  return joined;
}

// Whether the prefork pool is asked for. A name that is neither pool's is
// refused: run as the native pool, a mistyped "prefork" would go unnoticed.
bool prefork_chosen(const std::optional<std::string>& pool) {
  if (!pool || *pool == "threads") return false;
  if (*pool == "prefork") return true;
  bind::raise_value_error(
      fmt::format("unknown pool \"{}\": expected None or \"threads\" (the native pool) or \"prefork\"", *pool));
}

// Mistakes that would otherwise surface only once jobs fail, refused before
// anything is registered.
void check_arguments(const std::vector<std::string>& queue_names, bool prefork,
                     const std::optional<std::string>& app_path, std::optional<std::uint64_t> workers) {
  for (const std::string& name : queue_names) {
    if (name.empty()) bind::raise_value_error("queue name must not be empty");
  }
  // A pool of no threads or children would claim nothing, ever.
  if (workers && *workers == 0) bind::raise_value_error("workers must be at least 1");
  // Children without the application know no task, and every job would
  // fail as not registered.
  if (prefork && app_path.value_or("").empty()) {
    bind::raise_value_error(
        "pool \"prefork\" needs app_path, the MODULE:NAME of the drovek.Queue that each child imports");
  }
}

std::string worker_id_held_message(const WorkerRecord& holder) {
  return fmt::format(
      "worker id '{}' is in use by a live process (host {}, pid {}); stop that worker or start this one under "
      "another worker_id",
      holder.worker_id, holder.hostname.value_or("unknown"),
      holder.pid ? std::to_string(*holder.pid) : std::string("unknown"));
}

// Every configuration is read before any is registered, so a bad one
// registers none; the registrations, which create circuit breakers in the
// store, run without the interpreter lock. Returns the task names in order.
std::vector<std::string> register_tasks(scheduler::SchedulerState& state, PyObject* task_configs) {
  bind::Ref items = bind::sequence_items(task_configs);
  std::vector<std::pair<std::string, scheduler::TaskConfig>> configs;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyTaskConfig config = read_py_task_config(PySequence_Fast_GET_ITEM(items.get(), i));
    configs.emplace_back(config.name, task_config_from(config));
  }
  std::vector<std::string> names;
  for (const auto& [name, config] : configs) names.push_back(name);
  bind::without_gil([&] {
    for (auto& [name, config] : configs) scheduler::register_task(state, name, std::move(config));
  });
  return names;
}

// "1 thread", "2 threads".
std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// The line that says what the worker runs.
void log_start(const std::string& id, bool prefork, std::size_t workers, std::int32_t concurrency,
               const std::vector<std::string>& queue_names, const std::vector<std::string>& task_names) {
  const std::string pool =
      prefork ? fmt::format("prefork ({})", counted(workers, "child", "children"))
              : fmt::format("threads ({}, {})", counted(workers, "thread", "threads"),
                            counted(static_cast<std::size_t>(concurrency), "coroutine", "coroutines"));
  log::info(kTarget, "[drovek] worker {} started: pool {}, queues {}, tasks {}", id, pool,
            join_names(queue_names, ", "), task_names.empty() ? "(none)" : join_names(task_names, ", "));
}

// The worker's last line once it has stopped without leaving any job
// behind: how many task runs ended under it, and how many of them in the
// stop's drain window.
void log_stopped(const std::string& id, const LoopHeld& held) {
  std::string during;
  if (held.stopping) {
    during = held.runs_ended_stopping == 0 ? ", none during the stop"
                                           : fmt::format(", {} during the stop", held.runs_ended_stopping);
  }
  log::info(kTarget, "[drovek] worker {} stopped: {} ended{}", id,
            counted(held.runs_ended, "task run", "task runs"), during);
}

// Deregisters with the interpreter lock released, as every wait on the store.
void deregister(const PyQueue& queue, const std::string& worker_id) {
  bind::without_gil([&] { (void)deregister_worker(queue.backend, worker_id); });
}

// Runs a part of the loop. A Python exception that escapes it (a
// KeyboardInterrupt raised while a listener or hook ran, or an unexpected
// failure) counts as an interrupt: the first stops the worker as a shutdown
// request does and the part goes on; one during a stop leaves at once.
template <class Part>
void run_or_leave(const PyQueue& queue, Running& running, const ResultLoop& loop, const std::string& worker_id,
                  Part part) {
  while (true) {
    LoopEnd end = LoopEnd::Interrupted;
    try {
      end = part();
    } catch (...) {
      bind::set_python_error_from_current_exception();
      if (!loop.held.stopping) {
        note_first_interrupt(loop);
        continue;
      }
    }
    if (end == LoopEnd::Interrupted) leave_at_once(queue, running, loop, worker_id, Leaving::Interrupted);
    return;
  }
}

void finish(const PyQueue& queue, Running& running, WorkerThread& worker, const ResultLoop& loop,
            const std::string& worker_id) {
  bind::without_gil([&] {
    // Woken first: a pool side that ended on its own leaves the poll loop
    // waiting for a shutdown nobody else would raise.
    running.state->signals.raise_shutdown();
    // Past the drain no job starts: the pool gives back what it holds and
    // what is still queued for it instead of waiting for a permit that a
    // long task may hold indefinitely.
    running.pool->stop();
  });
  // A task already running still ends, and its outcome is stored; taking
  // results also keeps a sender from waiting on a full channel forever.
  // The interpreter's end waits no longer than the drain window.
  run_or_leave(queue, running, loop, worker_id, [&] { return finalize_until_ended(loop); });
  if (interpreter_ending() && !worker.finished()) {
    leave_at_interpreter_end(queue, running, worker, loop, worker_id);
    return;
  }
  bind::without_gil([&] { worker.join(); });
  auto finalize_queued_results = [&] {
    finalize_queued(loop);
    return LoopEnd::Finished;
  };
  run_or_leave(queue, running, loop, worker_id, finalize_queued_results);
  call_async_executor(running.executor.get(), "stop");
  // A coroutine that ended while the executor was stopping has reported.
  run_or_leave(queue, running, loop, worker_id, finalize_queued_results);
  run_or_leave(queue, running, loop, worker_id, [&] { return store_what_is_left(loop); });
  queue.active_pool->own().set(nullptr);
  bind::without_gil([&] { running.keepalive.reset(); });
  // A row left behind stops getting heartbeats; there is nothing more to do here.
  deregister(queue, worker_id);
  log_stopped(worker_id, loop.held);
  // The worker stopped for an interrupt: now the caller sees it.
  if (loop.held.interrupt) {
    restore_error(std::move(*loop.held.interrupt));
    loop.held.interrupt.reset();
    throw bind::PythonErrorSet{};
  }
}

// The native pool and the package's asynchronous executor that runs its
// coroutine jobs. A failure ends the call with its exception, the worker
// deregistered.
void start_native_pool(const PyQueue& queue, Running& running, const ResultSender& result_sender,
                       const bind::Ref& task_registry, const SharedPyRef& retry_filters, std::size_t workers,
                       std::int32_t concurrency, const std::string& id) {
  try {
    running.executor = start_async_executor(result_sender, task_registry.get(), concurrency);
    running.pool = std::make_shared<NativeAsyncPool>(SharedPyRef(task_registry), retry_filters,
                                                     SharedPyRef(running.executor), workers,
                                                     static_cast<std::uint64_t>(concurrency),
                                                     give_back_to(running.state), start_check_for(running.state));
  } catch (...) {
    CaughtError error = fetch_current_exception();
    call_async_executor(running.executor.get(), "stop");
    deregister(queue, id);
    restore_error(std::move(error));
    throw bind::PythonErrorSet{};
  }
}

// The prefork pool, storing what its children report, its children started
// before the worker thread claims anything: a worker none of whose children
// can start fails at once with a child's error, the worker deregistered,
// rather than claiming jobs it cannot run. A stop while they start gives
// them up at once, killing those started, since a child that imports a
// large application may take many seconds to be ready: the stop is
// returned, and the pool, in `running`, holds no child any more.
EarlyStop start_prefork_pool(const PyQueue& queue, Running& running, const ResultSender& result_sender,
                             const std::optional<std::string>& app_path, std::size_t workers,
                             std::uint64_t drain_secs, const std::string& id) {
  // Kept within what a deadline on the steady clock can hold.
  constexpr std::uint64_t kCenturySecs = 100ULL * 365 * 24 * 3600;
  const std::chrono::seconds drain(static_cast<std::int64_t>(std::min(drain_secs, kCenturySecs)));
  auto pool = std::make_shared<PreforkPool>(workers, app_path.value_or(""), prefork_interpreter(),
                                            give_back_to(running.state), start_check_for(running.state), drain);
  // What a child's task reports lands in the store as it would from a task
  // on threads.
  pool->set_prefork_result_sink(store_side_channel(queue.backend, queue.namespace_));
  auto [failed, stop] = start_watching_stops(
      queue, [&pool, &result_sender] { return pool->start_children(result_sender); },
      [&pool] { pool->abandon_running(); });
  running.pool = std::move(pool);
  if (stop != EarlyStop::None) return stop;
  if (failed) {
    bind::without_gil([&] { running.keepalive.reset(); });
    deregister(queue, id);
    bind::raise_runtime_error(std::move(*failed));
  }
  // Before the worker thread starts, so that a cancel requested from now
  // on reaches the child that runs the job.
  queue.active_pool->own().set(running.pool);
  return EarlyStop::None;
}

// Whatever the worker's threads logged reaches Python's logging before
// run_worker returns or raises: a caller that reports why the worker
// stopped has that report come last.
struct CoreLogFlushedOnReturn {
  CoreLogFlushedOnReturn() = default;
  CoreLogFlushedOnReturn(const CoreLogFlushedOnReturn&) = delete;
  CoreLogFlushedOnReturn& operator=(const CoreLogFlushedOnReturn&) = delete;
  ~CoreLogFlushedOnReturn() { flush_core_log(); }
};

void run_worker(const PyQueue& queue, bind::Ref task_registry, bind::Ref task_configs,
                std::optional<std::vector<std::string>> queues, std::optional<std::uint64_t> drain_timeout_secs,
                std::optional<std::string> tags, std::optional<std::string> worker_id,
                std::optional<std::string> resources, std::int32_t /*threads: accepted, unused*/,
                std::int32_t async_concurrency,
                std::optional<std::string> queue_configs, std::optional<std::string> pool,
                std::optional<std::string> app_path,
                std::optional<std::string> /*mesh_config: accepted, unused*/, bool exit_after_drain,
                std::optional<std::uint64_t> workers_given) {
  const CoreLogFlushedOnReturn core_log_flushed;
  // Another thread than the main one runs no code of the application's here
  // but the listeners (worker_events.hpp), and Python answers the signals
  // sent to the process on the main thread only: this one leaves them to
  // the others (core/util/thread_signals.hpp). The process's first thread
  // is the one Python calls main, in a forked child too.
  std::optional<util::AsyncSignalsBlocked> signals_left_to_others;
  if (gettid() != getpid()) signals_left_to_others.emplace();
  std::vector<std::string> queue_names = queues.value_or(std::vector<std::string>{"default"});
  const bool prefork = prefork_chosen(pool);
  check_arguments(queue_names, prefork, app_path, workers_given);
  // How many jobs this worker runs at once: its own size, else the queue's.
  const std::size_t workers = workers_given ? static_cast<std::size_t>(*workers_given) : queue.workers;
  const std::int32_t concurrency = std::max(async_concurrency, 1);
  const std::uint64_t drain_secs = drain_timeout_secs.value_or(kDefaultDrainSecs);
  const StoppedAtExit stopped_at_exit(queue.shutdown_requested, drain_secs);

  const std::string id = worker_id.value_or(uuid_v7());
  Running running;
  // Asked before anything is registered or started, the stop leaves the
  // store untouched.
  if (EarlyStop stop = stop_asked(queue); stop != EarlyStop::None) {
    stop_as_it_started(queue, running, id, false, stop);
    return;
  }
  running.state = scheduler::scheduler_new(queue.backend, queue_names,
                                           scheduler_config_for(queue, workers, prefork, concurrency),
                                           queue.namespace_);
  running.state->scheduler_id = id;
  running.claims_here.emplace(running.state);
  SharedPyRef retry_filters(retry_filter_snapshot());
  const std::vector<std::string> task_names = register_tasks(*running.state, task_configs.get());
  read_queue_configs(*running.state, queue_configs);

  const std::size_t capacity = 2 * workers;
  auto [dispatch_sender, dispatch_receiver] = util::make_channel<scheduler::DispatchedJob>(capacity);
  auto [result_sender, result_receiver] = util::make_channel<scheduler::JobResult>(capacity);

  WorkerRegistration registration;
  registration.worker_id = id;
  registration.queues = join_names(queue_names, ",");
  registration.tags = tags;
  registration.resources = resources;
  registration.hostname = host_name();
  registration.pid = static_cast<std::int32_t>(getpid());
  registration.pool_type = pool;
  registration.sdk = "python";
  registration.sdk_version = "1.0.0";
  // What the pool runs, threads or children, rather than a label of the
  // caller's that nothing checks against it.
  registration.threads = static_cast<std::int32_t>(
      std::min<std::size_t>(workers, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  registration.instance = uuid_v7();
  // Two processes under one id would each take the other's jobs for their
  // own: the id is refused while its holder lives, and the recovery below
  // only ever meets jobs of a process that is gone.
  // The registration stamps the first heartbeat, with a time read after this.
  const std::int64_t registering_at = running.state->clock->now_ms();
  auto holder = bind::without_gil([&] { return register_worker(queue.backend, registration); });
  if (!holder.ok()) bind::raise_runtime_error("worker registration failed: " + holder.error().to_string());
  if (*holder) bind::raise_runtime_error(worker_id_held_message(**holder));
  running.state->heartbeat_landed.landed(registering_at);
  // What a crashed process left running under this id goes back to work
  // before this one claims anything.
  bind::without_gil([&] { scheduler::recover_previous_run(*running.state); });
  try {
    running.keepalive.emplace(queue.backend, id, running.state);
  } catch (const std::system_error& error) {
    deregister(queue, id);
    bind::raise_runtime_error(fmt::format("failed to spawn thread: {}", error.what()));
  }

  EarlyStop stop = EarlyStop::None;
  if (prefork) {
    stop = start_prefork_pool(queue, running, result_sender, app_path, workers, drain_secs, id);
  } else {
    start_native_pool(queue, running, result_sender, task_registry, retry_filters, workers, concurrency, id);
  }
  // The last look before claiming begins.
  if (stop == EarlyStop::None) stop = stop_asked(queue);
  if (stop != EarlyStop::None) {
    stop_as_it_started(queue, running, id, true, stop);
    return;
  }

  std::optional<WorkerThread> worker;
  try {
    worker.emplace([state = running.state, pool = running.pool, sender = std::move(dispatch_sender),
                    receiver = std::move(dispatch_receiver), results = result_sender,
                    push_dispatch = queue.push_dispatch]() mutable {
      scheduler::scheduler_main(
          state, std::move(sender),
          [pool, receiver, results]() mutable { pool->start(std::move(receiver), std::move(results))(); },
          push_dispatch, scheduler::worker_maintenance());
    }, [state = running.state, pool = running.pool] {
      state->signals.raise_shutdown();
      pool->stop();
      pool->abandon_running();
    });
  } catch (const std::system_error& error) {
    call_async_executor(running.executor.get(), "stop");
    queue.active_pool->own().set(nullptr);
    deregister(queue, id);
    bind::raise_runtime_error(fmt::format("failed to spawn thread: {}", error.what()));
  }
  // The pool and the executor hold their own senders; this one would keep
  // the channel open after they are gone.
  result_sender.release();
  running.wakeups.emplace(queue.worker_wakeups, running.state);
  log_start(id, prefork, workers, concurrency, queue_names, task_names);

  LoopHeld held(running.state);
  ResultLoop loop{running.state, running.pool, result_receiver, *queue.shutdown_requested, *worker,
                  drain_secs, exit_after_drain, held};
  run_or_leave(queue, running, loop, id, [&] { return run_result_loop(loop); });
  // Past the drain window only a process of its own can stop the jobs still
  // running: by ending. So too when the scheduler has not ended by then: a
  // call into its store that does not come back must not keep the process
  // from stopping. A process that is ending already ends with its own
  // status.
  if ((exit_after_drain || interpreter_ending()) && loop.held.stopping &&
      (!worker->finished() || bind::without_gil([&] { return running.pool->running_jobs(); }) > 0)) {
    if (interpreter_ending()) {
      leave_at_interpreter_end(queue, running, *worker, loop, id);
      return;
    }
    leave_at_once(queue, running, loop, id, Leaving::DrainPassed);
  }
  finish(queue, running, *worker, loop, id);
}

}  // namespace

void add_worker_methods(QueueClass& queue_class) {
  queue_class.method<&run_worker>(
      "run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, "
      "worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, "
      "app_path=None, mesh_config=None, exit_after_drain=False, workers=None)\n--\n\n"
      "Run the worker loop. This blocks until interrupted.\n\n"
      "What ends it: request_shutdown, made before this call or during it (this\n"
      "call forgets none; drovek.Queue.run_worker forgets one made before it is\n"
      "called), one made while the worker starts stopping it before it claims\n"
      "anything; Ctrl-C, on the main thread, at any moment of the start too;\n"
      "and, for a worker on another thread,\n"
      "the interpreter's end (the main thread returns, calls sys.exit or ends\n"
      "on a Ctrl-C), which stops it as request_shutdown does and waits for it up\n"
      "to its drain window, after which the tasks still running are stopped as a\n"
      "time-out stops them, each job going back to the queue once its task has\n"
      "left, and this returns.\n\n"
      "pool is None or \"threads\" (the native pool) or \"prefork\", whose children import\n"
      "app_path (MODULE:NAME of the application's drovek.Queue). A stop starts no\n"
      "more jobs and waits for the running ones; with exit_after_drain, once the\n"
      "drain window has passed, the jobs still running go back to the queue and\n"
      "the process exits.\n\n"
      "workers is how many jobs this worker runs at once (threads, or prefork\n"
      "children), in place of the queue's workers setting; the worker is\n"
      "registered with that number. threads is accepted and not used.\n\n"
      "The worker heartbeat is driven from Python: the package calls `worker_heartbeat`\n"
      "every few seconds while this runs. The loop also stamps the heartbeat itself,\n"
      "without the interpreter lock, so a task holding the lock cannot make the\n"
      "worker look dead.");
  add_heartbeat_method(queue_class);
  add_worker_registry_methods(queue_class);
}

}  // namespace drovek::python
