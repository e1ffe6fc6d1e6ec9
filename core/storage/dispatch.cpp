/*
 * Forwards each shared storage operation to its SQLite function by visiting the StorageBackend
 * variant with a lambda that takes a SqliteBackend. Simple operations pass their arguments on and
 * hand the Status or Result back as it comes. Claiming first turns the order flags into marks,
 * holding a lock joins two SQLite calls, and migrating ends with the contract check. Nothing is
 * kept here between calls.
 */
#include "core/storage/dispatch.hpp"

#include "core/storage/contract.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "core/storage/sqlite/execution_claims.hpp"
#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_finish.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "core/storage/sqlite/locks.hpp"
#include "core/storage/sqlite/rate_limits.hpp"
#include "core/storage/sqlite/settings.hpp"

namespace drovek {

namespace {

// Folds each flag to a bool, so any non-zero value counts as newest first: {"a": 0, "b": 2} gives
// a false and b true. A queue missing from the flags stays missing from the marks. The marks are
// built anew for every claim.
LifoMarks lifo_marks(const DispatchOrderFlags& flags) {
  LifoMarks marks;
  for (const auto& [queue, flag] : flags) marks.emplace(queue, flag != 0);
  return marks;
}

}  // namespace

// As with the other visitors here, the lambda accepts a SqliteBackend alone, so a further variant
// type that does not convert to one stops the build until it is handled.
Status storage_fail_job(const StorageBackend& backend, const Job& job, const std::string& error,
                        const std::optional<std::string>& metadata) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_fail_job(b, job, error, metadata); }, backend);
}

Status storage_set_setting(const StorageBackend& backend, const std::string& key, const std::string& value) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_set_setting(b, key, value); }, backend);
}

Result<std::optional<Job>> storage_claim_next(const StorageBackend& backend, const std::vector<std::string>& queues,
                                              std::int64_t now, const std::optional<std::string>& namespace_,
                                              const DispatchOrderFlags& flags) {
  return std::visit(
      [&](const SqliteBackend& b) { return sqlite_claim_next(b, queues, now, namespace_, lifo_marks(flags)); },
      backend);
}

Result<std::vector<bool>> storage_claim_executions(const StorageBackend& backend,
                                                   const std::vector<std::string>& job_ids,
                                                   const std::string& worker_id) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_claim_executions(b, job_ids, worker_id); }, backend);
}

Status storage_release_execution_claim(const StorageBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_release_execution_claim(b, job_id, namespace_); },
                    backend);
}

// The request is taken by value so that it can be moved on: the lambda holds it by reference and
// runs once, which empties this function's own copy and not the caller's.
Result<Job> storage_insert_job(const StorageBackend& backend, NewJob request) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_store_job(b, std::move(request)); }, backend);
}

Result<bool> storage_hold_lock(const StorageBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms) {
  // The return type is spelled out because the body returns both a plain bool and a Result<bool>,
  // which a deduced lambda return type does not allow.
  return std::visit(
      [&](const SqliteBackend& b) -> Result<bool> {
        // An error while extending leaves the lambda at once, so the acquire runs only after a
        // clean "not extended".
        DROVEK_TRY_ASSIGN(const bool extended, sqlite_extend_lock(b, lock_name, owner_id, ttl_ms));
        if (extended) return true;
        return sqlite_acquire_lock(b, lock_name, owner_id, ttl_ms);
      },
      backend);
}

Result<bool> storage_try_acquire_rate_limit(const StorageBackend& backend, const std::string& key,
                                            double max_tokens, double refill_per_sec) {
  return std::visit(
      [&](const SqliteBackend& b) { return sqlite_try_acquire_rate_limit(b, key, max_tokens, refill_per_sec); },
      backend);
}

Result<MigrationReport> storage_migrate(const StorageBackend& backend) {
  DROVEK_TRY_ASSIGN(auto report, std::visit([](const SqliteBackend& b) { return sqlite_migrate(b); }, backend));
  // A failed check takes the place of the report: the caller then gets the error and no account of
  // what was migrated.
  DROVEK_TRY(check_contract_floor(backend));
  return report;
}

// Reads the floor and leaves the verdict to check_contract_level. With a build level of 1, a
// stored "1" passes and a stored "2" fails; a failed read is returned before any comparison.
Status check_contract_floor(const StorageBackend& backend) {
  DROVEK_TRY_ASSIGN(auto stored, std::visit([](const SqliteBackend& b) {
                      return sqlite_get_setting(b, std::string(kContractSettingKey));
                    }, backend));
  return check_contract_level(stored);
}

}  // namespace drovek
