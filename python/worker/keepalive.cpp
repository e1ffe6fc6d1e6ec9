#include "python/worker/keepalive.hpp"

#include "core/log.hpp"
#include "core/scheduler/liveness.hpp"
#include "core/storage/dispatch/registry.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";

}  // namespace

KeepAlive::KeepAlive(StorageBackend backend, std::string worker_id, std::shared_ptr<scheduler::SchedulerState> state)
    : backend_(std::move(backend)),
      worker_id_(std::move(worker_id)),
      state_(std::move(state)),
      thread_([this] { run(); }) {}

KeepAlive::~KeepAlive() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

void KeepAlive::run() {
  using Clock = std::chrono::steady_clock;
  // The worker registered a moment before this thread started.
  Clock::time_point last_stamped = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stop_requested_.wait_for(lock, kInterval, [this] { return stopping_; })) {
    lock.unlock();
    // Counted before the stamp, so that a claim taken from now on is not
    // vouched for by a heartbeat that may have lapsed.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_stamped);
    if (scheduler::heartbeat_lapsed(since.count())) state_->liveness_lapses.lapsed();
    // A stamp that fails is logged and tried again at the next beat.
    if (Status stamped = storage_touch_worker(backend_, worker_id_); !stamped) {
      state_->liveness_lapses.lapsed();
      log::warn(kTarget, "[drovek] worker keep-alive failed: {}", stamped.error().to_string());
    } else {
      last_stamped = Clock::now();
    }
    lock.lock();
  }
}

}  // namespace drovek::python
