/*
 * Finds the limits of the store in use and measures values against them before they are written.
 * Each check fetches the limits first and fails if they can't be had, then leaves the comparison
 * to the shared checks.
 */
#include "core/storage/dispatch/value_limits.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/postgres/backend.hpp"
#include "core/storage/redis/value_limits.hpp"
#include "core/storage/sqlite/value_limits.hpp"

namespace drovek {

using dispatch::route;

// The two SQL engines are named apart because their limits differ in source; Redis is asked
// through its backend, so that lookup can fail.
Result<ValueLimits> storage_value_limits(const StorageBackend& backend) {
  return route(
      backend, [](const SqliteBackend&) -> Result<ValueLimits> { return sqlite_value_limits(); },
      [](const PostgresBackend&) -> Result<ValueLimits> { return postgres_value_limits(); },
      [](const RedisBackend& b) { return redis_value_limits(b); });
}

Status storage_check_payloads(const StorageBackend& backend, std::span<const NewJob> requests) {
  DROVEK_TRY_ASSIGN(const ValueLimits limits, storage_value_limits(backend));
  return check_payloads(requests, limits);
}

Status storage_check_schedule_call(const StorageBackend& backend, const PeriodicTaskRecord& task) {
  DROVEK_TRY_ASSIGN(const ValueLimits limits, storage_value_limits(backend));
  // An absent part counts as 0: 300 bytes of args and 200 of kwargs are checked as 500.
  const std::uint64_t size = (task.args ? task.args->size() : 0) + (task.kwargs ? task.kwargs->size() : 0);
  return check_value_size("schedule's call", size, limits.schedule);
}

Status storage_check_value(const StorageBackend& backend, std::string_view what, std::uint64_t size) {
  DROVEK_TRY_ASSIGN(const ValueLimits limits, storage_value_limits(backend));
  return check_value_size(what, size, limits.value);
}

}  // namespace drovek
