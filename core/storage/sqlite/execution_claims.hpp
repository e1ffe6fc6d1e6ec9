#pragma once
// Execution claims: which worker runs which Running job, so maintenance can
// tell orphaned jobs from live ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// True when the claim was recorded, false when the job already had one.
Result<bool> sqlite_claim_execution(const SqliteBackend& backend, const std::string& job_id,
                                    const std::string& worker_id);
// One answer per id, in order, all recorded in one transaction.
Result<std::vector<bool>> sqlite_claim_executions(const SqliteBackend& backend, const std::vector<std::string>& job_ids,
                                                  const std::string& worker_id);
Status sqlite_release_execution_claim(const SqliteBackend& backend, const std::string& job_id,
                                      const std::optional<std::string>& namespace_);
// Moves the claim to `new_worker` only while `expected_worker` holds it;
// false when it had moved on, been released or never existed.
Result<bool> sqlite_reclaim_execution(const SqliteBackend& backend, const std::string& job_id,
                                      const std::string& expected_worker, const std::string& new_worker);
// Deletes the claims made or taken over before `cutoff`; the count deleted.
Result<std::uint64_t> sqlite_purge_execution_claims(const SqliteBackend& backend, std::int64_t cutoff);

}  // namespace drovek
