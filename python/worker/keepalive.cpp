#include "python/worker/keepalive.hpp"

#include "core/log.hpp"
#include "core/storage/dispatch/registry.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";

}  // namespace

KeepAlive::KeepAlive(StorageBackend backend, std::string worker_id)
    : backend_(std::move(backend)), worker_id_(std::move(worker_id)), thread_([this] { run(); }) {}

KeepAlive::~KeepAlive() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

void KeepAlive::run() {
  std::unique_lock lock(mutex_);
  while (!stop_requested_.wait_for(lock, kInterval, [this] { return stopping_; })) {
    lock.unlock();
    // A stamp that fails is logged and tried again at the next beat.
    if (Status stamped = storage_touch_worker(backend_, worker_id_); !stamped) {
      log::warn(kTarget, "[drovek] worker keep-alive failed: {}", stamped.error().to_string());
    }
    lock.lock();
  }
}

}  // namespace drovek::python
