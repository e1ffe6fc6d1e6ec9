#include "core/storage/sql_ops/unreadable_jobs.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/log.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/job_state.hpp"
#include "core/storage/set_aside_errors.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sql_common/jobs_delete.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_unreadable.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/uuid.hpp"

namespace drovek::sql_ops {

namespace {

constexpr std::string_view kTarget = "drovek::storage::sql_ops::claims";

// Positions in the job listing columns, which the rowid follows.
constexpr int kIdColumn = 0;
constexpr int kQueueColumn = 1;
constexpr int kStatusColumn = 3;
constexpr int kScheduledAtColumn = 6;
constexpr int kRowIdColumn = static_cast<int>(sql::job_listing_columns.size());
// Rows set aside per claim at most: the next claim takes the rest.
constexpr std::int64_t kRowsPerClaim = 100;
constexpr std::string_view kReadSavepoint = "drovek_row_read";

std::string_view stored_name(sql::Stored stored) {
  switch (stored) {
    case sql::Stored::Null: return "null";
    case sql::Stored::Integer: return "an integer";
    case sql::Stored::Real: return "a real";
    case sql::Stored::Text: return "text";
    case sql::Stored::Blob: return "a blob";
  }
  return "unknown";
}

// Why the value of `column` is not of the type `wanted`, or none.
std::optional<std::string> mistyped(const sql::Row& row, int column, std::string_view name, sql::Stored wanted) {
  const auto stored = row.stored(column);
  if (!stored || *stored == wanted) return std::nullopt;
  return fmt::format("its {} is stored as {}", name, stored_name(*stored));
}

std::optional<std::string> unreadable_row(const sql::Row& row) {
  if (auto why = mistyped(row, kIdColumn, "id", sql::Stored::Text)) return why;
  if (auto why = mistyped(row, kQueueColumn, "queue", sql::Stored::Text)) return why;
  if (auto why = mistyped(row, kStatusColumn, "status", sql::Stored::Integer)) return why;
  if (const std::int64_t status = row.int64(kStatusColumn); status < 0 || status > 5) {
    return fmt::format("its status {} is no job status", status);
  }
  return mistyped(row, kScheduledAtColumn, "scheduled_at", sql::Stored::Integer);
}

// The job out of `jobs` (by `remove`) and into the dead letters with
// `why`, its dependents failed with it. The job itself ends Dead in the
// archive with the same error, as a job that failed for good does, so that
// the counts of dead jobs take it; where its id is archived already, the
// row that stands is kept, as the archive sweep keeps it: a refusal would
// leave the row where every claim meets it again.
Status set_aside_job(sql::Connection& connection, const Job& job, const std::string& why,
                     const SqlStatement& remove, std::int64_t now) {
  Job dead = job;
  finish_job(dead, JobMove::DeadLetter, now, set_aside_error(why));
  const sql::DeadLetterInsert entry{uuid_v7(), job, dead.error, now, dlq_retry_count_from_metadata(job.metadata),
                                    topic_fields_from_notes(job.notes)};
  DROVEK_TRY(connection.execute(sql::insert_dead_letter(connection.dialect(), entry)));
  DROVEK_TRY(connection.execute(remove));
  DROVEK_TRY(connection.execute(sql::insert_archived_jobs(connection.dialect(), dead, sql::ArchivedTwin::Kept)));
  return cascade_dependents(connection, job.id, kReasonDependencyFailed, now, job.namespace_);
}

// The job's row, as its listing columns read, set aside with `why`.
Status set_aside_listed(sql::Connection& connection, const Job& listed, const std::string& why, std::int64_t now) {
  DROVEK_TRY(set_aside_job(connection, listed, why, sql::delete_jobs_by_id(connection.dialect(), listed.id), now));
  log::error(kTarget, "[drovek] job {} of queue {} cannot be claimed: {}; it is moved to the dead letters", listed.id,
             listed.queue, why);
  return {};
}

// Whether the whole row of the job can be read; an error other than a row
// that cannot be sent fails the caller.
Result<bool> row_sendable(sql::Connection& connection, const std::string& id, std::string& why) {
  const std::string savepoint(kReadSavepoint);
  DROVEK_TRY(connection.exec("SAVEPOINT " + savepoint));
  auto read = connection.query_one<Job>(sql::select_jobs_by_id(connection.dialect(), id), sql::job_from_row);
  if (read.ok()) {
    DROVEK_TRY(connection.exec("RELEASE SAVEPOINT " + savepoint));
    return true;
  }
  if (!connection.is_unsendable_row(read.error())) return std::move(read).error();
  DROVEK_TRY(connection.exec("ROLLBACK TO SAVEPOINT " + savepoint));
  DROVEK_TRY(connection.exec("RELEASE SAVEPOINT " + savepoint));
  why = unsent_row(read.error().detail());
  return false;
}

}  // namespace

std::optional<UnreadableRow> unclaimable_candidate(const sql::Row& row) {
  if (row.size() <= kRowIdColumn) return std::nullopt;
  auto why = unreadable_row(row);
  if (!why) return std::nullopt;
  return UnreadableRow{row.int64(kRowIdColumn), std::move(*why)};
}

Status set_aside_row(sql::Connection& connection, const UnreadableRow& row, std::int64_t now) {
  const auto& [rowid, why] = row;
  DROVEK_TRY_ASSIGN(const auto job, connection.query_one<Job>(sql::select_jobs_by_rowid(rowid), sql::job_from_row));
  if (!job) return {};
  DROVEK_TRY(set_aside_job(connection, *job, why, sql::delete_jobs_by_rowid(rowid), now));
  log::error(kTarget,
             "[drovek] job {} (row {} of jobs) cannot be claimed: {}; it is moved to the dead letters",
             job->id, rowid, why);
  return {};
}

Status set_aside_unreadable(sql::Connection& connection, const std::string& queue, std::int64_t now) {
  if (connection.dialect() != SqlDialect::Sqlite) return {};
  std::vector<UnreadableRow> found;
  DROVEK_TRY(connection.scan(sql::select_jobs_unreadable(queue, kRowsPerClaim), [&](const sql::Row& row) {
    found.push_back({row.int64(kRowIdColumn), unreadable_row(row).value_or("its values cannot be read")});
    return true;
  }));
  for (const UnreadableRow& row : found) DROVEK_TRY(set_aside_row(connection, row, now));
  return {};
}

Status set_aside_unsendable(sql::Connection& connection, const std::string& queue, std::int64_t now,
                            const std::optional<std::string>& namespace_, std::int64_t wanted, bool newest_first) {
  return sql::run_transaction(connection, sql::TxKind::Write, [&]() -> Status {
    std::vector<Job> candidates;
    DROVEK_TRY(connection.scan(
        sql::select_jobs_claim_candidates(connection.dialect(), queue, now, namespace_, wanted, newest_first),
        [&](const sql::Row& row) {
          candidates.push_back(sql::job_from_listing_row(row));
          return true;
        }));
    for (const Job& candidate : candidates) {
      std::string why;
      DROVEK_TRY_ASSIGN(const bool sendable, row_sendable(connection, candidate.id, why));
      if (!sendable) DROVEK_TRY(set_aside_listed(connection, candidate, why, now));
    }
    return {};
  });
}

}  // namespace drovek::sql_ops
