#include "python/prefork/shutdown.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"

namespace drovek::python::prefork {

namespace {

constexpr std::chrono::milliseconds kExitPoll{100};

void ask_to_stop(RunState& run) {
  // Its children were killed: there is no one left to ask.
  if (run.abandoned.load()) return;
  const protocol::SchedulerMessage shutdown = protocol::SchedulerMessage::Shutdown{};
  for (std::size_t child = 0; child < run.entries.size(); ++child) {
    ChildEntry& entry = run.entries[child];
    std::lock_guard lock(entry.writer_mutex);
    if (!entry.writer) continue;
    // A child that cannot read it any more is killed below all the same.
    (void)protocol::write_scheduler_frame(*entry.writer, shutdown, {});
    log::info(kTarget, "[drovek] sent shutdown to prefork child {}", child);
  }
}

// Polls without holding the entry's lock while sleeping, so that the
// child's reader can end it meanwhile.
void wait_for_exit(ChildEntry& entry, std::chrono::steady_clock::time_point end) {
  while (true) {
    {
      std::lock_guard lock(entry.process_mutex);
      if (!entry.process || entry.process->exited()) return;
      if (std::chrono::steady_clock::now() >= end) {
        entry.process->kill_and_reap();
        return;
      }
    }
    std::this_thread::sleep_for(kExitPoll);
  }
}

}  // namespace

void shut_down_children(RunState& run, std::vector<std::thread>& readers, std::thread& watchdog, std::thread& router,
                        std::chrono::seconds drain) {
  // One deadline for all: the children are waited for one after another.
  const auto end = std::chrono::steady_clock::now() + drain + kChildExitLimit;
  run.watchdog_stop.store(true);
  run.stopping.store(true);
  ask_to_stop(run);
  for (std::size_t child = 0; child < run.entries.size(); ++child) {
    ChildEntry& entry = run.entries[child];
    bool started = false;
    {
      std::lock_guard lock(entry.process_mutex);
      started = entry.process.has_value();
    }
    if (!started) continue;
    wait_for_exit(entry, end);
    log::info(kTarget, "[drovek] prefork child {} exited", child);
  }
  for (ChildEntry& entry : run.entries) {
    std::lock_guard lock(entry.writer_mutex);
    if (entry.writer) (void)entry.writer->flush();
    entry.writer.reset();
  }
  for (std::thread& reader : readers) reader.join();
  if (watchdog.joinable()) watchdog.join();
  if (router.joinable()) router.join();
}

}  // namespace drovek::python::prefork
