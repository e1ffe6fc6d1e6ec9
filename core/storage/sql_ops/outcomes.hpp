#pragma once
// The end of a run, each outcome one transaction with everything that goes
// with it: the job's move, the release of its execution claim, its task
// metric and, for a failure, its attempt error; a job that is finished for
// good takes what waits on it along.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Completes every job of the list. A job that is not Running (or not in the
// namespace) fails the whole call with "job not found" and nothing changes;
// a success that names its claim fails it so (JobTakenBack) unless the job
// still runs under that claim. Every outcome below checks its claim alike.
Status complete_jobs(sql::ConnectionPool& pool, const std::vector<JobSuccess>& successes,
                     const std::optional<std::string>& namespace_);

// Stores a failed attempt, then moves the job as `after` says: back to
// Pending for its next try with one retry spent, or to the dead letters
// with its dependents failed. A job gone from the store (or outside the
// namespace) gets neither; its claim, metric and attempt error are still
// written. The attempt error is written only for a job visible in the
// namespace when one is given.
Result<FailureStored> fail_attempt(sql::ConnectionPool& pool, const FailedAttempt& attempt, const AfterFailure& after,
                                   const std::optional<std::string>& namespace_);

// A run that stopped on request: the job ends Cancelled whatever its
// status, with "cancelled by request", and its dependents are cancelled with
// it. Returns the job as it now stands (archived), or none when it is gone.
Result<std::optional<Job>> cancel_run(sql::ConnectionPool& pool, const CancelledRun& run,
                                      const std::optional<std::string>& namespace_);

// Every outcome of the batch in one transaction, as the calls above would
// store them one by one: the failures and cancellations first, then the
// successes. Any error undoes the whole batch.
Result<OutcomesGrouped> store_outcomes(sql::ConnectionPool& pool, const OutcomeBatch& batch,
                                       const std::optional<std::string>& namespace_);

// Dead-letters a job the scheduler will not run (it was shed), releasing its
// claim. `marker` replaces the job's metadata in the dead-letter entry. A job
// no longer live (it completed, or was already failed) is left alone: no
// entry, no cascade.
Status fail_job(sql::ConnectionPool& pool, const Job& job, const std::string& error,
                const std::optional<std::string>& marker);

// A Running job back to Pending without spending a retry; its claim goes.
// False when it was not Running.
Result<bool> requeue_job(sql::ConnectionPool& pool, const std::string& job_id, std::int64_t scheduled_at);

}  // namespace drovek::sql_ops
