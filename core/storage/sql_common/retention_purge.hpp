#pragma once
// The retention purge of the finished-history tables: which rows each
// retention rule removes, as a batch of ids to select, a count for the dry
// run, and the deletes that remove a batch. Times compare with `<`, so a row
// exactly at the cut-off stays.
#include <cstdint>
#include <span>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// The rules. "expired": rows without a time-to-live of their own, older
// than the window's cut-off. "expired_ttl": rows whose own time-to-live has
// run out at `now`.
enum class PurgeRule {
  ArchivedJobsExpired,     // result_ttl_ms IS NULL AND completed_at < cutoff
  ArchivedJobsExpiredTtl,  // result_ttl_ms, completed_at present AND completed_at + result_ttl_ms < now
  DeadLetterExpired,       // result_ttl_ms IS NULL AND failed_at < cutoff
  DeadLetterExpiredTtl,    // result_ttl_ms present AND failed_at + result_ttl_ms < now
  TaskLogsLoggedBefore,    // logged_at < cutoff
  TaskMetricsRecordedBefore,  // recorded_at < cutoff
  JobErrorsFailedBefore,   // failed_at < cutoff
  // The operator's purges, which ignore a row's own time-to-live.
  DeadLetterFailedBefore,      // failed_at < cutoff
  ArchivedCompletedBefore,     // status Complete AND completed_at < cutoff
};

// Up to `limit` ids of matching rows, in no particular order.
SqlStatement select_purge_ids(SqlDialect dialect, PurgeRule rule, std::int64_t instant, std::int64_t limit);
// COUNT(*) of the matching rows.
SqlStatement count_purge_rows(SqlDialect dialect, PurgeRule rule, std::int64_t instant);

// The rule's table by id. An empty list deletes nothing. Archived jobs go
// with their dependency links (jobs_delete.hpp) and the replay history of
// the originals.
SqlStatement delete_purge_rows_by_ids(SqlDialect dialect, PurgeRule rule, std::span<const std::string> ids);
SqlStatement delete_replay_history_by_original_job_ids(SqlDialect dialect, std::span<const std::string> ids);
// The attempt errors, logs and metrics of the given jobs, which the
// operator's purge of completed jobs removes with them.
SqlStatement delete_job_errors_by_job_ids(SqlDialect dialect, std::span<const std::string> ids);
SqlStatement delete_task_logs_by_job_ids(SqlDialect dialect, std::span<const std::string> ids);
SqlStatement delete_task_metrics_by_job_ids(SqlDialect dialect, std::span<const std::string> ids);

bool purges_archived_jobs(PurgeRule rule);
// Whether the purged jobs' errors, logs and metrics go with them.
bool purges_job_history(PurgeRule rule);

}  // namespace drovek::sql
