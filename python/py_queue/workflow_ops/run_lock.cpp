#include "python/py_queue/workflow_ops/run_lock.hpp"

#include "core/log.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/uuid.hpp"

namespace drovek::python {

namespace {

constexpr std::string_view kTarget = "drovek::workflow";

// As long as a tracker's: should the release below fail, the lock lapses
// as one of a tracker that died would.
constexpr std::int64_t kLockTtlMs = 15'000;

}  // namespace

Result<bool> no_job_being_made(const StorageBackend& backend, const std::string& run_id) {
  const std::string name = "drovek:workflow:" + run_id;
  const std::string owner = "workflow-cancel-" + uuid_v7();
  DROVEK_TRY_ASSIGN(const bool taken, storage_acquire_lock(backend, name, owner, kLockTtlMs));
  if (!taken) return false;
  if (Result<bool> released = storage_release_lock(backend, name, owner); !released.ok()) {
    log::warn(kTarget, "[drovek] release of lock '{}' failed; it lapses in {} ms: {}", name, kLockTtlMs,
              released.error().to_string());
  }
  return true;
}

}  // namespace drovek::python
