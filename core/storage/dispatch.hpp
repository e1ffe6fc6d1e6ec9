#pragma once
// The storage operations that several callers share, each routed to the
// operation of the backend a queue holds.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/migration_report.hpp"

namespace drovek {

// Queue name to its dispatch-order flag (non-zero: newest first); a queue
// missing from the map is oldest first.
using DispatchOrderFlags = std::unordered_map<std::string, std::uint8_t>;

Status storage_fail_job(const StorageBackend& backend, const Job& job, const std::string& error,
                        const std::optional<std::string>& metadata);
Status storage_set_setting(const StorageBackend& backend, const std::string& key, const std::string& value);
Result<std::optional<Job>> storage_claim_next(const StorageBackend& backend, const std::vector<std::string>& queues,
                                              std::int64_t now, const std::optional<std::string>& namespace_,
                                              const DispatchOrderFlags& flags);
Result<std::vector<bool>> storage_claim_executions(const StorageBackend& backend,
                                                   const std::vector<std::string>& job_ids,
                                                   const std::string& worker_id);
Status storage_release_execution_claim(const StorageBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_);
Result<Job> storage_insert_job(const StorageBackend& backend, NewJob request);
// Extends the owner's lock, or else tries to acquire it.
Result<bool> storage_hold_lock(const StorageBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> storage_try_acquire_rate_limit(const StorageBackend& backend, const std::string& key,
                                            double max_tokens, double refill_per_sec);
// Migrates, then checks the storage contract; the migrations stay applied
// when the check fails.
Result<MigrationReport> storage_migrate(const StorageBackend& backend);
Status check_contract_floor(const StorageBackend& backend);

}  // namespace drovek
