#include "core/worker/decline_log.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/worker/handshake.hpp"

namespace drovek::worker {

void DeclineLog::declined(const std::string& job_id, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    auto [burst, first] = bursts_.try_emplace(reason, Burst{job_id, 0});
    if (!first) {
      ++burst->second.more;
      return;
    }
  }
  // Logged outside the lock: a sink may take a while, and the reader that
  // declines must keep reading.
  log::warn(kExecutorTarget, "[drovek] executor {} declining job {}: {}", executor_id_, job_id, reason);
}

void DeclineLog::close() {
  std::map<std::string, Burst> closed;
  {
    std::lock_guard lock(mutex_);
    closed.swap(bursts_);
  }
  for (const auto& [reason, burst] : closed) {
    if (burst.more == 0) continue;
    log::warn(kExecutorTarget, "[drovek] executor {} declined {} more job(s) after job {}: {}", executor_id_,
              burst.more, burst.first_job_id, reason);
  }
}

}  // namespace drovek::worker
