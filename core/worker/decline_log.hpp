#pragma once
// What the executor says of the jobs it declines. A scheduler that sends
// past the executor's room has every extra job declined, thousands in a
// second, and a warning per job would bury the rest of the log. So the first
// decline for a reason is said at once, naming its job, and the others for
// the same reason are counted until the burst is closed (at each heartbeat
// tick and at the end of the session), which says how many more there were.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace drovek::worker {

class DeclineLog {
 public:
  explicit DeclineLog(std::string executor_id) : executor_id_(std::move(executor_id)) {}

  void declined(const std::string& job_id, const std::string& reason);
  // Says, per reason, how many declines followed the first one since the
  // last close, and starts anew.
  void close();

 private:
  struct Burst {
    std::string first_job_id;
    std::uint64_t more = 0;
  };

  std::string executor_id_;
  std::mutex mutex_;
  std::map<std::string, Burst> bursts_;
};

}  // namespace drovek::worker
