#pragma once
// Reading jobs on Redis: a job, live first and then archived, its
// dependency edges and its attempt errors. With a namespace, a job of another namespace (or of
// none) is absent.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_error.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek {

Result<std::optional<Job>> redis_get_job(const RedisBackend& backend, const std::string& job_id,
                                         const std::optional<std::string>& namespace_);
// Each job as redis_get_job reads it, in the order given, a few hundred
// per round trip.
Result<std::vector<std::optional<Job>>> redis_get_jobs(const RedisBackend& backend,
                                                       const std::vector<std::string>& job_ids,
                                                       const std::optional<std::string>& namespace_);
// The ids the job waits for, and the ids waiting for it; empty for a job
// outside the namespace.
Result<std::vector<std::string>> redis_get_dependencies(const RedisBackend& backend, const std::string& job_id,
                                                        const std::optional<std::string>& namespace_);
Result<std::vector<std::string>> redis_get_dependents(const RedisBackend& backend, const std::string& job_id,
                                                      const std::optional<std::string>& namespace_);
// The job's failed attempts by attempt number (equal numbers in the order
// recorded); empty when a namespace is given and the job is not of it.
Result<std::vector<JobError>> redis_get_job_errors(const RedisBackend& backend, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_);
// Whether a cancel was asked of the job, live or finished, and not granted
// by its cancellation; one outside the namespace given answers false.
Result<bool> redis_is_cancel_requested(const RedisBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_);

namespace redis {
// Whether a read takes the job's payload and result along, or only what
// its record holds (enough for its status, namespace and settings).
enum class JobBytes { Read, Skip };
// The job on an open connection, without the namespace test; record and
// bytes are read in one transaction, so they are of one moment.
Result<std::optional<Job>> read_job(const RedisBackend& backend, Connection& connection, const std::string& job_id,
                                    JobBytes bytes);
// read_job with the bytes of each job, all in one pipeline.
Result<std::vector<std::optional<Job>>> read_jobs(const RedisBackend& backend, Connection& connection,
                                                  std::span<const std::string> job_ids);
}  // namespace redis

}  // namespace drovek
