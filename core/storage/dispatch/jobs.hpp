#pragma once
// Storing jobs, reading them back and what a user does to one job, on the
// backend the queue holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek {

using NamespaceRef = const std::optional<std::string>&;

// Every store call here first checks the payloads against what the store
// can give back (value_limits.hpp): one past it stores nothing of the call.
//
// Stores the job and its dependency rows in one transaction; one invalid
// dependency stores nothing.
Result<Job> storage_insert_job(const StorageBackend& backend, NewJob request);
// The batch in one transaction.
Result<std::vector<Job>> storage_enqueue_batch(const StorageBackend& backend, std::vector<NewJob> requests);
// Returns the active (Pending or Running) job that already holds the unique
// key, of any namespace, instead of storing a second one.
Result<Job> storage_enqueue_unique(const StorageBackend& backend, NewJob request);
Result<std::vector<Job>> storage_enqueue_unique_batch(const StorageBackend& backend, std::vector<NewJob> requests);

// Live first, then archived; with a namespace, a job of another namespace
// (or of none) is absent.
Result<std::optional<Job>> storage_get_job(const StorageBackend& backend, const std::string& job_id,
                                           NamespaceRef namespace_);
// Each job as storage_get_job reads it, in the order given: a batch costs
// the store a round trip or a few, not one per job.
Result<std::vector<std::optional<Job>>> storage_get_jobs(const StorageBackend& backend,
                                                         const std::vector<std::string>& job_ids,
                                                         NamespaceRef namespace_);
Result<QueueStats> storage_stats_by_queue(const StorageBackend& backend, const std::string& queue,
                                          NamespaceRef namespace_);
// Running jobs of the task; without a namespace, of every namespace.
Result<std::int64_t> storage_count_running_by_task(const StorageBackend& backend, const std::string& task_name,
                                                   NamespaceRef namespace_);

// Cancels a Pending job with its dependents; false when it was not Pending.
Result<bool> storage_cancel_job(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_);
// Asks a Running job to stop; true when the flag was set.
Result<bool> storage_request_cancel(const StorageBackend& backend, const std::string& job_id,
                                    NamespaceRef namespace_);
Result<bool> storage_is_cancel_requested(const StorageBackend& backend, const std::string& job_id,
                                         NamespaceRef namespace_);
// A run reporting its own progress names its claim: the report is written
// only while the job still runs under it (JobTakenBack otherwise).
Status storage_update_progress(const StorageBackend& backend, const std::string& job_id, std::int32_t progress,
                               NamespaceRef namespace_, const std::optional<ExecutionClaim>& claim = std::nullopt);
// The ids the job waits for, and the ids waiting for it.
Result<std::vector<std::string>> storage_get_dependencies(const StorageBackend& backend, const std::string& job_id,
                                                          NamespaceRef namespace_);
Result<std::vector<std::string>> storage_get_dependents(const StorageBackend& backend, const std::string& job_id,
                                                        NamespaceRef namespace_);

}  // namespace drovek
