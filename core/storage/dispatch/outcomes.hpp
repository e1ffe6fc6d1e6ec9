#pragma once
// The end of a run, on the backend the queue holds. Each outcome is one call
// and one transaction with everything that goes with it: the move of the
// job, the release of its execution claim, its task metric and, for a
// failure, its attempt error; a job finished for good takes its waiting
// dependents along. Nothing is half stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek {

// Completes every job of the list. A job that is not Running fails the
// whole call with "job not found" and nothing changes, unless its success
// was stored before under the same metric id: it is then left as it is
// (each call here writes nothing for an outcome stored before, and answers
// as it did; job_operations.hpp).
Status storage_complete_jobs(const StorageBackend& backend, const std::vector<JobSuccess>& successes,
                             const std::optional<std::string>& namespace_);
// Stores a failed attempt and moves the job as `after` says (FailureStored
// tells what it found).
Result<FailureStored> storage_fail_attempt(const StorageBackend& backend, const FailedAttempt& attempt,
                                           const AfterFailure& after, const std::optional<std::string>& namespace_);
// A run that stopped on request ends Cancelled with its dependents; returns
// the job as it now stands, or none when it is gone.
Result<std::optional<Job>> storage_cancel_run(const StorageBackend& backend, const CancelledRun& run,
                                              const std::optional<std::string>& namespace_);
// Stores the batch, every outcome as the calls above would. Where the
// backend has transactions over many jobs the whole batch is one; should it
// fail, or where there are none, the successes are completed together and
// the failures and cancellations stored one by one (a success the group
// completion fails is then completed alone). Never fails as a whole.
OutcomesStored storage_store_outcomes(const StorageBackend& backend, const OutcomeBatch& batch,
                                      const std::optional<std::string>& namespace_);
// Dead-letters a job the scheduler sheds, releasing its execution claim;
// `marker` replaces the job's metadata in the dead-letter entry. A job no
// longer live is left alone.
Status storage_fail_job(const StorageBackend& backend, const Job& job, const std::string& error,
                        const std::optional<std::string>& marker);
// A Running job back to Pending without spending a retry; false when it was
// not Running.
Result<bool> storage_requeue_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due);

}  // namespace drovek
