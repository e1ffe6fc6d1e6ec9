/*
 * Keeps the records of running workers and of periodic schedules, handing nearly every call to the
 * backend's own operation. Two parts add logic of their own: the reaper, which must win a lock
 * before it removes dead workers, and the registration of a schedule, which is checked against the
 * store's limits first. Workers register, then beat, and are removed either by deregistering or by
 * the reaper. A scheduler asks for the next run, reads what is due and advances each schedule
 * before it enqueues the job.
 */
#include "core/storage/dispatch/registry.hpp"

#include "core/log.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/dispatch/value_limits.hpp"
#include "core/storage/redis/workers.hpp"
#include "core/storage/redis/periodic.hpp"
#include "core/storage/sql_ops/periodic.hpp"
#include "core/storage/sql_ops/workers.hpp"
#include "core/time.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

namespace {

constexpr std::string_view kTarget = "drovek::storage";
// Every worker must compete for the same name. If two builds on one store used different names,
// each could elect a reaper of its own.
constexpr std::string_view kReaperLock = "drovek:reaper";
// Three heartbeats of the holder: a reaper that stops is replaced within
// 15 s, while one late beat does not hand the role over.
constexpr std::int64_t kReaperLockTtlMs = 15'000;

}  // namespace

Result<std::optional<WorkerRecord>> storage_register_worker(const StorageBackend& backend,
                                                            const WorkerRegistration& registration) {
  // When the id is taken, the row returned is what a caller can pass on as `seen` to
  // storage_take_over_worker, once it knows that the holder is gone.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::register_worker(sql_pool(b), registration); },
               [&](const RedisBackend& b) { return redis_register_worker(b, registration); });
}

Result<bool> storage_take_over_worker(const StorageBackend& backend, const WorkerRegistration& registration,
                                      const WorkerRecord& seen) {
  // The whole record goes down, not just the id, so that a heartbeat or another takeover since it
  // was read can be noticed.
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::take_over_worker(sql_pool(b), registration, seen); },
               [&](const RedisBackend& b) { return redis_take_over_worker(b, registration, seen); });
}

Status storage_deregister_worker(const StorageBackend& backend, const std::string& worker_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::deregister_worker(sql_pool(b), worker_id); },
               [&](const RedisBackend& b) { return redis_deregister_worker(b, worker_id); });
}

Status storage_worker_heartbeat(const StorageBackend& backend, const std::string& worker_id,
                                const std::optional<std::string>& resource_health) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::worker_heartbeat(sql_pool(b), worker_id, resource_health); },
               [&](const RedisBackend& b) { return redis_worker_heartbeat(b, worker_id, resource_health); });
}

Status storage_touch_worker(const StorageBackend& backend, const std::string& worker_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::touch_worker(sql_pool(b), worker_id); },
               [&](const RedisBackend& b) { return redis_touch_worker(b, worker_id); });
}

Result<std::vector<std::string>> storage_list_live_worker_ids(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_live_worker_ids(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_list_live_worker_ids(b, cutoff); });
}

Result<std::vector<WorkerRecord>> storage_list_workers(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_workers(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_list_workers(b); });
}

Status storage_set_worker_status(const StorageBackend& backend, const std::string& worker_id, bool draining) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::set_worker_status(sql_pool(b), worker_id, draining); },
               [&](const RedisBackend& b) { return redis_set_worker_status(b, worker_id, draining); });
}

Result<std::vector<std::string>> storage_reap_dead_workers(const StorageBackend& backend, std::int64_t now) {
  // This does not look at the reaper lock; reap_dead_workers does that first. With `now` at
  // 100000, a worker last seen at 70000 stays and one seen at 69999 is removed. A cutoff of 70000
  // in storage_list_live_worker_ids draws the same line.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::reap_dead_workers(sql_pool(b), now); },
               [&](const RedisBackend& b) { return redis_reap_dead_workers(b, now); });
}

Result<bool> storage_elect_reaper(const StorageBackend& backend, const std::string& worker_id) {
  // The same call wins the lock and renews it, with the worker's id as its owner. If the holder
  // renews at 5000 and then stops, the lock runs out at 20000 and another worker's next call can
  // take it. Ids must differ between live workers, or two of them would count as one holder.
  return storage_hold_lock(backend, std::string(kReaperLock), worker_id, kReaperLockTtlMs);
}

std::vector<std::string> reap_dead_workers(const StorageBackend& backend, const std::string& worker_id) {
  auto elected = storage_elect_reaper(backend, worker_id);
  // Two answers are read in turn: whether the store could be asked at all, and only then whether
  // this worker holds the lock. The value must not be read from a failed result.
  if (!elected.ok()) {
    log::warn(kTarget, "reaper election failed: {}", elected.error().to_string());
    return {};
  }
  // Losing the election is the usual case for all workers but one, so it is not logged.
  if (!*elected) return {};
  // The clock is read after the election, so time spent on the lock does not make `now` older. An
  // older value would leave workers that have just died for a later sweep.
  auto reaped = storage_reap_dead_workers(backend, now_ms());
  // The lock is not given up after a failed sweep. The holder tries again on its next call, and
  // until a sweep succeeds the dead workers stay listed.
  if (!reaped.ok()) {
    log::warn(kTarget, "dead-worker reap failed: {}", reaped.error().to_string());
    return {};
  }
  // Moved out because `reaped` ends here, and returning the dereferenced value would copy the
  // list. An empty list can also mean that the sweep ran and found nobody dead, so callers cannot
  // tell it from a lost election.
  return std::move(*reaped);
}

Result<bool> storage_register_periodic(const StorageBackend& backend, const PeriodicTaskRecord& task) {
  // Checked ahead of the routing, so a refused schedule reaches no backend's write, whichever
  // store is open.
  DROVEK_TRY(storage_check_schedule_call(backend, task));
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::register_periodic(sql_pool(b), task); },
               [&](const RedisBackend& b) { return redis_register_periodic(b, task); });
}

Result<std::vector<PeriodicTaskRecord>> storage_list_periodic(const StorageBackend& backend,
                                                              const std::optional<std::string>& namespace_) {
  // An absent namespace is a value of its own here: it stands for the schedules registered without
  // one, not for those of every namespace.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_periodic(sql_pool(b), namespace_); },
               [&](const RedisBackend& b) { return redis_list_periodic(b, namespace_); });
}

Result<std::vector<PeriodicTaskRecord>> storage_due_periodic(const StorageBackend& backend,
                                                             const std::optional<std::string>& namespace_,
                                                             std::int64_t from, std::int64_t now) {
  // With next runs at 1000, 1500 and 3000, `from` 1000 and `now` 2000 give the first two.
  return route(
      backend, [&](const SqlBackend auto& b) { return sql_ops::due_periodic(sql_pool(b), namespace_, from, now); },
      [&](const RedisBackend& b) { return redis_due_periodic(b, namespace_, from, now); });
}

Result<std::optional<std::int64_t>> storage_next_periodic_run(const StorageBackend& backend,
                                                              const std::optional<std::string>& namespace_,
                                                              std::int64_t after) {
  // `after` itself is left out, while storage_due_periodic includes its `now`. Passing the same
  // time to both therefore neither skips a run nor sees it twice: a run at exactly 2000 is due at
  // 2000, and the next one is sought later than that.
  return route(
      backend, [&](const SqlBackend auto& b) { return sql_ops::next_periodic_run(sql_pool(b), namespace_, after); },
      [&](const RedisBackend& b) { return redis_next_periodic_run(b, namespace_, after); });
}

Result<bool> storage_pause_periodic(const StorageBackend& backend, const std::string& name,
                                    const std::optional<std::string>& namespace_, bool enabled) {
  // `enabled` is the state to set, not a toggle, so repeating a call leaves the task as it was.
  return route(
      backend,
      [&](const SqlBackend auto& b) { return sql_ops::pause_periodic(sql_pool(b), name, namespace_, enabled); },
      [&](const RedisBackend& b) { return redis_pause_periodic(b, name, namespace_, enabled); });
}

Result<bool> storage_delete_periodic(const StorageBackend& backend, const std::string& name,
                                     const std::optional<std::string>& namespace_) {
  return route(
      backend, [&](const SqlBackend auto& b) { return sql_ops::delete_periodic(sql_pool(b), name, namespace_); },
      [&](const RedisBackend& b) { return redis_delete_periodic(b, name, namespace_); });
}

Result<bool> storage_advance_periodic(const StorageBackend& backend, const std::string& name,
                                      const std::optional<std::string>& namespace_, std::int64_t expected_next_run,
                                      std::optional<std::int64_t> last_run, std::int64_t next_run) {
  // Two schedulers may both read a run due at 1000. The first moves it from 1000 to 2000 and gets
  // true; the second still expects 1000, finds 2000 and gets false, so it must not enqueue.
  // Callers have to pass the next run exactly as they read it, or the schedule does not move.
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::advance_periodic(sql_pool(b), name, namespace_, expected_next_run, last_run, next_run);
      },
      [&](const RedisBackend& b) {
        return redis_advance_periodic(b, name, namespace_, expected_next_run, last_run, next_run);
      });
}

}  // namespace drovek
