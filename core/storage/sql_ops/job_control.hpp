#pragma once
// What a user does to one job by its id: cancel it before it runs, ask a
// running one to stop, and report its progress.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Cancels a Pending job with its dependents, in one transaction; false when
// it was not Pending (or not in the namespace).
Result<bool> cancel_job(sql::ConnectionPool& pool, const std::string& job_id,
                        const std::optional<std::string>& namespace_);
// Asks a Running job to stop; true when the flag was set.
Result<bool> request_cancel(sql::ConnectionPool& pool, const std::string& job_id,
                            const std::optional<std::string>& namespace_);
// Whether a stop was asked of the live job; a job gone to the archive, or
// outside the namespace, answers false.
Result<bool> is_cancel_requested(sql::ConnectionPool& pool, const std::string& job_id,
                                 const std::optional<std::string>& namespace_);
// 0 to 100, whatever the job's status; "job not found" when no live job has
// the id in the namespace. A report of a run names the run's claim: it is
// written only while the job still runs under it, else JobTakenBack.
Status update_progress(sql::ConnectionPool& pool, const std::string& job_id, std::int32_t progress,
                       const std::optional<std::string>& namespace_,
                       const std::optional<ExecutionClaim>& claim = std::nullopt);

}  // namespace drovek::sql_ops
