#include "python/prefork/reader_loop.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"
#include "core/util/thread_name.hpp"
#include "python/prefork/frames.hpp"
#include "python/prefork/side_frames.hpp"
#include "python/task_lines.hpp"

namespace drovek::python::prefork {

namespace {

const std::string& result_job_id(const scheduler::JobResult& result) {
  return std::visit([](const auto& outcome) -> const std::string& { return outcome.job_id; }, result);
}

// The child answered every job it started and ends (a stop signal reached
// it): it takes no job from now on, and one sent to it before it said so
// has not started, nor will, so it goes back to the queue unspent. Its end
// is no fault: a child that worked, it is replaced without a pause.
void let_leave(RunState& run, std::size_t child, std::uint64_t generation) {
  ChildEntry& entry = run.entries[child];
  entry.left_generation.store(generation);
  entry.answered.store(true);
  retire_writer(run, child, generation);
  if (std::optional<Slot> unstarted = run.slots.remove_generation(child, generation)) {
    give_back_unstarted(run, *unstarted, child);
  }
}

}  // namespace

void prefork_reader_loop(std::size_t child, std::uint64_t generation, std::unique_ptr<protocol::BufferedReader> reader,
                         std::shared_ptr<RunState> run) {
  util::name_this_thread(fmt::format("drovek-pf-r{}", child));
  while (true) {
    auto frame = protocol::read_executor_frame(*reader);
    if (!frame) {
      // The children of an abandoned run were killed on purpose.
      if (run->abandoned.load()) return;
      const std::string error = frame.error().to_string();
      // A child's output can end before the child can be reaped: until the
      // dispatcher sees it dead, its free slot would take a job that no
      // reader is left to answer. Dropped before the slot is freed, so a
      // job sent meanwhile is either in the slot taken next or finds no
      // writer.
      retire_writer(*run, child, generation);
      // Taken before the kill: neither the watchdog nor a restart reports
      // this job as well.
      std::optional<Slot> held = run->slots.remove_generation(child, generation);
      const ChildEntry& entry = run->entries[child];
      const bool left = entry.left_generation.load() == generation;
      // A job that reached the child's slot after the child said it leaves.
      if (held && left) {
        give_back_unstarted(*run, *held, child);
        held.reset();
      }
      // A child asked to stop, or that said it leaves, ends its output once
      // it has answered its job; one the watchdog killed has had its end
      // logged.
      const bool expected = run->stopping.load() || entry.killed_generation.load() == generation || left;
      if (held || !expected) {
        log::warn(kTarget, "[drovek] prefork child {} reader error: {}", child, error);
      }
      const std::string ended = end_child(*run, child, generation);
      if (held) report_lost(*run, *held, fmt::format("prefork child {} was lost while running the job: {} ({})", child, error, ended));
      return;
    }
    // Progress and task logs go to the side channel, read before the
    // job's outcome that follows them on the same stream.
    std::optional<protocol::ExecutorFrame> other = route_child_side_frame(*run->side_channel, std::move(*frame));
    if (!other) continue;
    if (takes_no_more_jobs(*other)) {
      let_leave(*run, child, generation);
      continue;
    }
    // Other hellos and heartbeats after the handshake say nothing new.
    std::optional<scheduler::JobResult> result = job_result_from_frame(std::move(*other));
    if (!result) continue;
    // Nothing to free when the watchdog or a restart already reported the
    // job: the answer came too late and is dropped.
    std::optional<Slot> answered = run->slots.remove_job(child, result_job_id(*result));
    if (!answered) continue;
    std::visit([&](auto& outcome) { outcome.claim = answered->claim; }, *result);
    if (const auto* success = std::get_if<scheduler::SuccessResult>(&*result)) {
      log_task_succeeded(success->task_name, success->job_id, success->wall_time_ns);
    }
    run->entries[child].answered.store(true);
    if (run->results.send(std::move(*result)) == util::SendStatus::Closed) return;
  }
}

}  // namespace drovek::python::prefork
