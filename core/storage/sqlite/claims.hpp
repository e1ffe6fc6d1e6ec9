#pragma once
// The SQLite backend's claims: due jobs taken for running, and the execution
// claims that tie a running job to its worker. Without a namespace a claim
// takes jobs of every namespace, as a worker with none serves the whole file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::optional<Job>> sqlite_claim_next(const SqliteBackend& backend, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_,
                                             const DispatchOrderFlags& order,
                                             const std::optional<std::string>& execution_owner);
Result<std::vector<Job>> sqlite_claim_batch(const SqliteBackend& backend, const std::vector<std::string>& queues,
                                            std::int64_t now, const std::optional<std::string>& namespace_,
                                            std::uint64_t limit, const DispatchOrderFlags& order,
                                            const std::optional<std::string>& execution_owner);
Status sqlite_unclaim_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at);

Result<bool> sqlite_claim_execution(const SqliteBackend& backend, const std::string& job_id,
                                    const std::string& worker_id);
Result<std::vector<bool>> sqlite_claim_executions(const SqliteBackend& backend, const std::vector<std::string>& job_ids,
                                                  const std::string& worker_id);
Status sqlite_release_execution_claim(const SqliteBackend& backend, const std::string& job_id,
                                      const std::optional<std::string>& namespace_);
Result<bool> sqlite_reclaim_execution(const SqliteBackend& backend, const std::string& job_id,
                                      const std::string& expected_worker, const std::string& new_worker);
Result<std::uint64_t> sqlite_purge_execution_claims(const SqliteBackend& backend, std::int64_t cutoff);

}  // namespace drovek
