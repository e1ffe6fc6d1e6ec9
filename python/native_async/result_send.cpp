/*
 * Retries while the channel is full, sleeping 1, 2, 4, 8, 16, then 20 ms between tries; any other
 * status ends the loop.
 */
#include "python/native_async/result_send.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace drovek::python {

void send_result_waiting(ResultSender& sender, scheduler::JobResult result) {
  std::chrono::milliseconds pause{1};
  while (sender.try_send(std::move(result)) == util::SendStatus::Full) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{20});
  }
}

}  // namespace drovek::python
