#include "python/prefork/dispatcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"
#include "core/util/clock.hpp"
#include "core/util/our_threads.hpp"
#include "python/prefork/frames.hpp"
#include "python/prefork/reader_loop.hpp"
#include "python/task_lines.hpp"

namespace drovek::python::prefork {

namespace {

// How long the dispatcher waits for a busy child to free its slot before it
// looks at the children again, restarting those whose pause has passed.
constexpr std::chrono::milliseconds kFreeSlotWait{100};

}  // namespace

std::optional<std::string> Dispatcher::spawn_all() {
  std::vector<std::future<protocol::Expected<ChildHandle, std::string>>> starts;
  starts.reserve(run_->entries.size());
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t child = 0; child < run_->entries.size(); ++child) {
    (void)pacing_[child].started(now);
    // Started here on a thread of its own, ours; where no thread can be had,
    // when its turn comes below, on this thread, whoever's it is.
    starts.push_back(std::async(std::launch::async | std::launch::deferred, util::ours_where_async([this] {
                                  return spawn_child(interpreter_, app_path_, run_->abandoned);
                                })));
  }
  std::vector<std::pair<std::size_t, std::string>> failures;
  for (std::size_t child = 0; child < starts.size(); ++child) {
    protocol::Expected<ChildHandle, std::string> handle = starts[child].get();
    if (handle) {
      install(child, std::move(*handle));
      continue;
    }
    failures.emplace_back(child, std::move(handle.error()));
  }
  // Given up on purpose (the worker stopped as it started), the starts
  // that did not finish are no fault to report. A child taken into service
  // before has its reader, which only the run's shutdown joins: the run is
  // kept then.
  if (run_->abandoned.load()) {
    if (!readers_.empty() || failures.empty()) return std::nullopt;
    return std::move(failures.front().second);
  }
  // A pool that runs short of children says so; one that has none fails
  // with the first child's error, which is then the whole report.
  const log::Level level = live_children() > 0 ? log::Level::Error : log::Level::Debug;
  for (const auto& [child, error] : failures) {
    log::write(level, kTarget, "[drovek] failed to spawn prefork child {}: {}", child, error);
  }
  if (live_children() > 0 || failures.empty()) return std::nullopt;
  return std::move(failures.front().second);
}

void Dispatcher::install(std::size_t child, ChildHandle handle) {
  ChildEntry& entry = run_->entries[child];
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(entry.process_mutex);
    // Checked under the lock that abandon_children takes: a child started
    // while the run was abandoned must not outlive the process.
    if (run_->abandoned.load()) {
      handle.process.kill_and_reap();
      return;
    }
    entry.process.emplace(std::move(handle.process));
    generation = entry.generation.fetch_add(1) + 1;
  }
  {
    std::lock_guard lock(entry.writer_mutex);
    entry.writer = std::move(handle.writer);
  }
  log::info(kTarget, "[drovek] prefork child {} ready", child);
  entry.answered.store(false);
  // Normally the reader of the earlier start reported its job already.
  if (std::optional<Slot> held = run_->slots.remove(child)) {
    report_lost(*run_, *held, fmt::format("prefork child {} was restarted while running the job", child));
  }
  readers_.push_back(util::start_our_thread(prefork_reader_loop, child, generation, std::move(handle.reader), run_));
}

std::size_t Dispatcher::live_children() {
  std::size_t live = 0;
  for (std::size_t child = 0; child < run_->entries.size(); ++child) live += has_writer(child) ? 1 : 0;
  return live;
}

bool Dispatcher::has_writer(std::size_t child) {
  ChildEntry& entry = run_->entries[child];
  std::lock_guard lock(entry.writer_mutex);
  return entry.writer != nullptr;
}

bool Dispatcher::running(std::size_t child) {
  ChildEntry& entry = run_->entries[child];
  bool left = false;
  {
    std::lock_guard lock(entry.process_mutex);
    if (!entry.process) return false;
    if (!entry.process->exited()) return true;
    // Reaped by exited(); let go of here, so that a child waiting out its
    // pause is reported dead once, not at every look.
    entry.process.reset();
    left = entry.left_generation.load() == entry.generation.load();
  }
  if (left) {
    log::info(kTarget, "[drovek] prefork child {} left on a stop signal, starting another", child);
  } else {
    log::warn(kTarget, "[drovek] prefork child {} died, restarting", child);
  }
  // A child that is gone takes no job.
  std::lock_guard lock(entry.writer_mutex);
  entry.writer.reset();
  return false;
}

void Dispatcher::restart_dead_children() {
  for (std::size_t child = 0; child < run_->entries.size(); ++child) {
    if (running(child)) continue;
    if (run_->entries[child].answered.exchange(false)) pacing_[child].answered();
    const auto now = std::chrono::steady_clock::now();
    if (!pacing_[child].due(now)) continue;
    ++restarts_;
    const std::chrono::milliseconds pause = pacing_[child].started(now);
    protocol::Expected<ChildHandle, std::string> handle = spawn_child(interpreter_, app_path_, run_->abandoned);
    if (!handle) {
      log::error(kTarget, "[drovek] failed to restart prefork child {}: {} (next attempt in {} ms at the earliest)",
                 child, handle.error(), pause.count());
      continue;
    }
    install(child, std::move(*handle));
    log::info(kTarget, "[drovek] prefork child {} restarted (total restarts: {})", child, restarts_);
  }
}

std::optional<std::size_t> Dispatcher::free_live_child() {
  for (std::size_t child = 0; child < run_->entries.size(); ++child) {
    if (run_->slots.is_free(child) && has_writer(child)) return child;
  }
  return std::nullopt;
}

void Dispatcher::dispatch(scheduler::DispatchedJob job, const std::atomic<bool>& stopped, const GiveBackJob& give_back,
                          const StartCheck& may_start) {
  bool checked = false;
  // Logged once, as the job first goes out: a job the pipe refused goes to
  // another child without a second "received".
  bool received = false;
  while (true) {
    // A stopped pool starts no job, not even when a child has just come
    // free: one still waiting goes back to the queue.
    if (stopped.load()) {
      // A job logged as received, which a pipe then refused, says where it
      // went: it has no outcome here.
      if (received) {
        log::info(kTarget, "[drovek] job {}, which no prefork child took, goes back to the queue: the pool is stopping",
                  job.job.id);
      }
      give_back(job, NotStarted::PoolStopping);
      return;
    }
    restart_dead_children();
    if (std::optional<std::size_t> chosen = free_live_child()) {
      if (!checked && !may_start(job)) return;
      checked = true;
      if (send(*chosen, job, received)) return;
      continue;
    }
    // With every child busy or down, the job waits rather than failing: it
    // has not run, and should not spend a retry.
    run_->slots.wait_for_free(kFreeSlotWait);
  }
}

bool Dispatcher::send(std::size_t child, const scheduler::DispatchedJob& dispatched, bool& received) {
  const Job& job = dispatched.job;
  ChildEntry& entry = run_->entries[child];
  // Asked before the job's time starts and outside the writer's lock: the
  // side channel may take its time.
  std::vector<std::string> disabled;
  if (const std::shared_ptr<worker::SideChannel> channel = run_->side_channel->get()) {
    disabled = channel->disabled_middleware_for(job.id);
  }
  const protocol::SchedulerMessage frame = job_frame_from_job(job, std::move(disabled));
  const auto started = std::chrono::steady_clock::now();
  Slot slot{job.id,          job.task_name,   started, std::nullopt,
            job.timeout_ms,  job.retry_count, job.max_retries, entry.generation.load(), dispatched.claim};
  if (job.timeout_ms >= 1) {
    slot.deadline = util::deadline_after(std::chrono::steady_clock::now(), std::chrono::milliseconds{job.timeout_ms});
  }
  const std::uint64_t generation = slot.child_generation;
  // Filled before the frame goes out, so a cancel that comes meanwhile
  // finds the job.
  (void)run_->slots.insert(child, std::move(slot));
  protocol::ProtocolStatus written;
  {
    std::lock_guard lock(entry.writer_mutex);
    // Its reader saw the child's output end since the child was chosen.
    // Unless that reader took the job first, and reported it.
    if (!entry.writer) return !run_->slots.remove_job(child, job.id);
    // Before the job goes out: once it has, the child's answer may be read,
    // and its "succeeded" logged, before this thread runs again.
    if (!received) log_task_received(job.task_name, job.id);
    received = true;
    written = protocol::write_scheduler_frame(*entry.writer, frame, job.payload);
  }
  if (written) return true;
  const std::string error = written.error().to_string();
  log::error(kTarget, "[drovek] failed to send job {} to child {}: {}", job.id, child, error);
  std::optional<Slot> held = run_->slots.remove_job(child, job.id);
  // A child that cannot be written to is of no further use.
  (void)end_child(*run_, child, generation);
  // A frame the pipe refused did not go out whole, and started nothing
  // (the child had ended, as one does right after it leaves on a stop
  // signal): the job waits for another child. A frame refused before its
  // first byte would be refused by every child.
  if (held && written.error().kind() == protocol::ProtocolErrorKind::Io) return false;
  if (held) report_lost(*run_, *held, fmt::format("failed to send the job to prefork child {}: {}", child, error));
  return true;
}

}  // namespace drovek::python::prefork
