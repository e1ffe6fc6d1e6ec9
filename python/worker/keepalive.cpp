#include "python/worker/keepalive.hpp"

#include "core/log.hpp"
#include "core/scheduler/liveness.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/util/our_threads.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";

}  // namespace

KeepAlive::KeepAlive(StorageBackend backend, std::string worker_id, std::shared_ptr<scheduler::SchedulerState> state)
    : backend_(std::move(backend)),
      worker_id_(std::move(worker_id)),
      state_(std::move(state)),
      thread_(util::start_our_thread([this] { run(); })) {}

KeepAlive::~KeepAlive() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

void KeepAlive::run() {
  util::Clock& clock = *state_->clock;
  // The registration's stamp, recorded by the worker a moment ago.
  std::int64_t landed_at = state_->heartbeat_landed.taken_at();
  std::unique_lock lock(mutex_);
  while (!stop_requested_.wait_for(lock, kInterval, [this] { return stopping_; })) {
    lock.unlock();
    // The stamp stores a time read before it is sent: this one or later.
    const std::int64_t taken_at = clock.now_ms();
    // A stamp that fails is logged and tried again at the next beat.
    if (Status stamped = storage_touch_worker(backend_, worker_id_); !stamped) {
      state_->liveness_lapses.lapsed();
      log::warn(kTarget, "[drovek] worker keep-alive failed: {}", stamped.error().to_string());
    } else {
      // Until its answer came, the store may have held only the stamp
      // before it. Counted before this one is recorded as landed, so that
      // no claim is vouched for by it across that gap.
      if (scheduler::heartbeat_lapsed(clock.now_ms() - landed_at)) state_->liveness_lapses.lapsed();
      landed_at = taken_at;
      state_->heartbeat_landed.landed(landed_at);
    }
    lock.lock();
  }
}

}  // namespace drovek::python
