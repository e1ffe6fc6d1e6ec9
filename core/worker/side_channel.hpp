#pragma once
// What a pool whose tasks run in other processes reports besides outcomes:
// a running job's progress and its task-log lines, and the middleware its
// scheduler disabled for a job. The worker loop stores the first two as a
// task on threads would; an attached executor sends them to its scheduler.
// Called from the pool's threads, any number at once; none of the calls
// waits on the pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/shared_slot.hpp"

namespace drovek::worker {

class SideChannel {
 public:
  virtual ~SideChannel() = default;
  virtual void forward_progress(const std::string& job_id, std::int32_t progress) = 0;
  virtual void forward_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                                const std::string& message, std::optional<std::string> extra) = 0;
  // The names the scheduler disabled for the job; empty when it named none.
  virtual std::vector<std::string> disabled_middleware_for(const std::string& job_id) = 0;
};

// Where a pool finds its side channel; it may be installed after the pool
// has started, so every use reads it afresh.
using SideChannelSlot = util::SharedSlot<SideChannel>;

}  // namespace drovek::worker
