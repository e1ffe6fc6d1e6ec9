#pragma once
// What one run of the prefork pool shares between its dispatcher, the
// reader thread of each child, the cancel router and the watchdog.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/stream.hpp"
#include "core/worker/side_channel.hpp"
#include "python/execution_pool.hpp"
#include "python/native_async/pool.hpp"
#include "python/prefork/child_process.hpp"
#include "python/prefork/slot_table.hpp"

namespace drovek::python::prefork {

inline constexpr const char* kTarget = "drovek::worker::prefork";

struct ChildEntry {
  // The process: polled and restarted by the dispatcher, killed by the
  // watchdog and by a reader that lost its child.
  std::mutex process_mutex;
  std::optional<ChildProcess> process;
  // Counts the child's starts; a slot records the one its job went to.
  std::atomic<std::uint64_t> generation{0};
  // Held for a whole frame, so job, cancel and shutdown frames never mix.
  std::mutex writer_mutex;
  std::unique_ptr<protocol::BufferedWriter> writer;
  // Raised by the reader when this start of the child answers a job or
  // leaves on a stop signal: one that has worked is started again without
  // waiting, should it end.
  std::atomic<bool> answered{false};
  // The start of the child that the watchdog last killed (0: none).
  std::atomic<std::uint64_t> killed_generation{0};
  // The start of the child that last said it takes no more jobs, and
  // ends (0: none).
  std::atomic<std::uint64_t> left_generation{0};
};

struct RunState {
  RunState(std::size_t children, ResultSender sender, std::shared_ptr<worker::SideChannelSlot> side_channel,
           GiveBackJob give_back)
      : slots(children),
        entries(children),
        results(std::move(sender)),
        side_channel(std::move(side_channel)),
        give_back(std::move(give_back)) {}

  SlotTable slots;
  std::vector<ChildEntry> entries;
  ResultSender results;
  // The pool's own slot, shared: a channel installed while the run lasts
  // is seen by its readers and its dispatcher from then on.
  std::shared_ptr<worker::SideChannelSlot> side_channel;
  // The pool owner's way back to the queue for a job no child started.
  GiveBackJob give_back;
  std::atomic<bool> watchdog_stop{false};
  // Raised before the children are asked to stop: a child that then ends
  // its output holding no job has ended as asked.
  std::atomic<bool> stopping{false};
  // Raised when the process leaves without waiting for its jobs: the
  // children are killed and no job is reported, since every job the worker
  // holds goes back to the queue as it leaves.
  std::atomic<bool> abandoned{false};
};

// Reports a job the pool lost as a failure that may be retried, so that it
// is never left running for recovery to find; nothing once the run is
// abandoned. Waits while the result channel is full.
void report_lost(RunState& run, const Slot& slot, std::string error);

// Returns to the queue, without a retry spent, a job sent to a child that
// left on a stop signal without starting it; nothing once the run is
// abandoned.
void give_back_unstarted(RunState& run, const Slot& slot, std::size_t child);

// Raises `abandoned` and kills every child, its job with it.
void abandon_children(RunState& run);

// Drops the writer of the child's `generation`, unless it has been
// restarted since: a child whose output ended takes no further job, even
// before it can be reaped.
void retire_writer(RunState& run, std::size_t child, std::uint64_t generation);

// Kills and reaps the child unless it has been restarted since `generation`
// started; answers how it ended.
std::string end_child(RunState& run, std::size_t child, std::uint64_t generation);

}  // namespace drovek::python::prefork
