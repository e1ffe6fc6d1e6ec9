#pragma once
// The native value behind a Python PyQueue: the converted constructor
// settings and the opened storage backend, read-only after construction
// except for the shutdown flag, the execution-pool slot and the workflow
// store slot.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/scheduler/retention_config.hpp"
#include "core/storage/backend.hpp"
#include "python/execution_pool.hpp"
#include "python/py_queue/worker_wakeups.hpp"

namespace drovek::python {
struct WorkflowStoreSlot;
}  // namespace drovek::python

namespace drovek::python {

struct PyQueue {
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::optional<scheduler::RetentionConfig> retention;
  std::string db_path;
  std::optional<std::string> namespace_;
  StorageBackend backend;
  // Shared with a running worker loop, which may outlive a call on this queue.
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  std::shared_ptr<ActivePoolSlot> active_pool;
  std::shared_ptr<WorkerWakeups> worker_wakeups;
  // Filled by the first workflow call (workflow_ops/store_slot.hpp).
  // A forked child builds its own, never waiting on the parent's building.
  std::shared_ptr<util::PerProcess<WorkflowStoreSlot>> workflow_store;
  std::size_t workers = 0;
  std::int64_t default_timeout = 0;  // seconds
  std::uint64_t scheduler_poll_interval_ms = 0;
  std::size_t scheduler_batch_size = 1;
  std::int32_t default_retry = 0;
  std::int32_t default_priority = 0;
  std::uint32_t scheduler_reap_interval = 0;
  std::uint32_t scheduler_cleanup_interval = 0;
  std::int32_t dlq_auto_retry_max = 0;
  bool push_dispatch = false;
  bool auto_migrate = true;
};

}  // namespace drovek::python
