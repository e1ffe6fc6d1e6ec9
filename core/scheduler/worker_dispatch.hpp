#pragma once
// Handing one admitted job to the execution pool: the concurrency caps, the
// in-flight registration, the non-blocking send, and putting a job back
// when it cannot go.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/scheduler/poll_loop.hpp"
#include "core/scheduler/state.hpp"
#include "core/storage/job.hpp"

namespace drovek::scheduler {

// Running counts read during one poll pass, each read at most once. Storage
// counts a claimed job as Running, so a job that is put back or shed
// instead of dispatched is taken off again.
struct PassCounts {
  std::unordered_map<std::string, std::int64_t> by_task;
  std::unordered_map<std::string, std::int64_t> by_queue;

  void release(const std::string& task, const std::string& queue);
};

// Delays (ms) before a job that could not go is due again; each gets up to
// half its size again as jitter.
inline constexpr std::int64_t kChannelBusyDelayMs = 100;
inline constexpr std::int64_t kClaimErrorDelayMs = 250;
inline constexpr std::int64_t kConcurrencyCapDelayMs = 500;

// True when the job went into the channel, with the claim it was claimed
// under. A job refused by a cap or by a full or closed channel is put back
// (false); the error is that of putting it back or of reading a running
// count.
Result<bool> dispatch_to_worker(SchedulerState& state, Job& job, const ExecutionClaim& claim, std::int64_t now,
                                PassCounts& counts, DispatchSender& sender);

// Sets a job this scheduler holds under `claim` back to Pending, due at
// `at`, and lets go of the claim, in one step and only while the job is
// still under that claim; a job taken back meanwhile is let go without a
// write.
Status rollback_claim(SchedulerState& state, const std::string& job_id, const ExecutionClaim& claim,
                      std::int64_t at);

// Every job this scheduler holds goes back to Pending, due at `at`, its
// execution claim and in-flight entry let go: for a worker that leaves
// before they end. The jobs in `still_running`, whose task may still run in
// this process, stay held under their claims. A job that cannot be
// returned is logged and left to recovery. The number returned.
std::size_t return_held_jobs(SchedulerState& state, std::int64_t at,
                             const std::vector<std::string>& still_running = {});

}  // namespace drovek::scheduler
