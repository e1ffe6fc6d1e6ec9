#pragma once
// Reads of whole jobs and single facts about them from `jobs`, the archive
// and the dependency edges. Look-ups bind a limit of 1; the reads that feed
// bulk finishing (expiry, purge, revocation) stop at 500 rows and their
// callers repeat while a read comes back full. An optional namespace adds
// `namespace = ?` where a read carries the namespace filter; without one the
// read reaches every namespace. The sweeps of a worker (expiry, time-outs,
// orphans) keep to its own jobs instead: those of its namespace, or, without
// one, those without a namespace.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/storage/job.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sql_common/job_columns.hpp"

namespace drovek::sql {

// Where the claim columns start in the rows of the select below that reads
// them with the job.
inline constexpr int kClaimColumnsAfterJob = static_cast<int>(job_columns.size());

inline constexpr std::int64_t kPendingBatchLimit = 500;

using OptText = std::optional<std::string>;

// Job columns.
SqlStatement select_jobs_by_id(SqlDialect dialect, const std::string& id);
// Job listing columns of a job that another is about to depend on. On
// PostgreSQL the row is kept from being archived until the transaction
// ends: finishing it waits for the dependent's edge to be committed, and so
// always sees the dependent it must release or cancel.
SqlStatement select_jobs_dependency_held(SqlDialect dialect, const std::string& id);
// Archived job columns.
SqlStatement select_archived_jobs_by_id(SqlDialect dialect, const std::string& id);
// Job columns of the job with `id` while it has `status` (cancel: Pending),
// its row locked on PostgreSQL: a claim committing meanwhile either skips
// the row or, first, makes it no longer match, so a job is never both
// started and cancelled.
SqlStatement select_jobs_by_id_and_status(SqlDialect dialect, const std::string& id, JobStatus status);
// cancel_requested, namespace.
SqlStatement select_jobs_cancel_requested(SqlDialect dialect, const std::string& id);
// The Pending or Running job holding `unique_key`.
SqlStatement select_jobs_by_unique_key(SqlDialect dialect, const std::string& unique_key);

// Job listing columns (no payload, no result) of up to kPendingBatchLimit
// pending jobs: those whose expires_at lies before `now` (a job expiring
// exactly now is not yet expired), those of the queue, those of the task.
SqlStatement select_jobs_expired_pending(SqlDialect dialect, std::int64_t now, const OptText& namespace_);
SqlStatement select_jobs_pending_by_queue(SqlDialect dialect, const std::string& queue);
SqlStatement select_jobs_pending_by_task(SqlDialect dialect, const std::string& task_name);

// Job listing columns, then the execution claim's worker (NULL without a
// claim), of running jobs with started_at + timeout_ms < now; a job whose
// timeout_ms is 0 or negative has no deadline.
SqlStatement select_jobs_running_timed_out(SqlDialect dialect, std::int64_t now, const OptText& namespace_);
// Job listing columns of the running jobs without an execution claim that
// started before `started_before`.
SqlStatement select_jobs_running_unclaimed(SqlDialect dialect, std::int64_t started_before, const OptText& namespace_);
// Job listing columns of those of `ids` still running.
SqlStatement select_jobs_running_by_ids(SqlDialect dialect, std::span<const std::string> ids,
                                        const OptText& namespace_);
// Job columns of those of `ids` still running, then the owner and token of
// each one's execution claim (`kClaimColumnsAfterJob` onwards; NULL without
// one): the rows a batch of completions reads in one statement. On
// PostgreSQL the job rows stay locked until the transaction ends, so no
// other outcome moves a job between this read and the writes that follow.
SqlStatement select_jobs_running_whole_by_ids(SqlDialect dialect, std::span<const std::string> ids,
                                              const OptText& namespace_);
// The owner and token of the execution claim of the job while it runs
// (NULLs when it has none; no row when it does not run), its row locked as
// above: what a failure or a cancellation checks its claim against.
SqlStatement select_running_job_claim(SqlDialect dialect, const std::string& id, const OptText& namespace_);

// The ids `job_id` waits for.
SqlStatement select_job_dependencies_by_job(SqlDialect dialect, const std::string& job_id);
// The ids of the jobs waiting for `depends_on_job_id`.
SqlStatement select_job_dependencies_by_dependency(SqlDialect dialect, const std::string& depends_on_job_id);
// Those of `ids` that some job waits for, each once.
SqlStatement select_job_dependencies_waited_for(SqlDialect dialect, std::span<const std::string> ids);

}  // namespace drovek::sql
