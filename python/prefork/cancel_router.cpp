/*
 * Runs one thread that takes job ids off a channel and writes a cancel frame to the child whose
 * slot holds that job. The write happens under the child's writer mutex, which the dispatcher also
 * holds while it sends a job, so two frames cannot mix on one pipe.
 */
#include "python/prefork/cancel_router.hpp"

#include <chrono>
#include <optional>

#include "core/log.hpp"
#include "core/util/our_threads.hpp"
#include "core/util/thread_name.hpp"
#include "core/protocol/frame.hpp"

namespace drovek::python::prefork {

namespace {

void forward(RunState& run, const std::string& job_id) {
  // A job no child holds (finished, or never here) needs nothing.
  std::optional<std::size_t> child = run.slots.find(job_id);
  if (!child) return;
  ChildEntry& entry = run.entries[*child];
  std::lock_guard lock(entry.writer_mutex);
  // The dispatcher drops the writer of a child it finds dead, so a held slot does not guarantee a
  // pipe.
  if (!entry.writer) return;
  const protocol::SchedulerMessage cancel = protocol::SchedulerMessage::Cancel{job_id};
  if (auto written = protocol::write_scheduler_frame(*entry.writer, cancel, {}); !written) {
    log::warn(kTarget, "[drovek] failed to forward cancel for {} to child {}: {}", job_id, *child,
              written.error().to_string());
  }
}

}  // namespace

std::thread spawn_cancel_router(util::Receiver<std::string> requests, std::shared_ptr<RunState> run) {
  return util::start_our_thread([requests = std::move(requests), run = std::move(run)]() mutable {
    util::name_this_thread("drovek-pf-route");
    while (true) {
      std::optional<std::string> job_id;
      // A timeout matches neither status below, so the loop simply waits again.
      const util::ReceiveStatus status = requests.receive_for(std::chrono::hours{1}, job_id);
      if (status == util::ReceiveStatus::Closed) return;
      if (status == util::ReceiveStatus::Item) forward(*run, *job_id);
    }
  });
}

}  // namespace drovek::python::prefork
