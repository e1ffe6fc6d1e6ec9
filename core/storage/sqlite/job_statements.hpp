#pragma once
// The statements on jobs, their archive, dependencies, dead letters and
// execution claims that the SQLite job operations run, rendered for SQLite.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/storage/job.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sqlite::stmt {

using OptText = std::optional<std::string>;

// Inserts; an absent optional value leaves its column to its default.
SqlStatement insert_jobs(const Job& job, const TopicFields& origin);
SqlStatement insert_job_dependencies(const std::string& id, const std::string& job_id,
                                     const std::string& depends_on_job_id);
SqlStatement insert_archived_jobs(const Job& job);

struct DeadLetterRow {
  std::string id;
  const Job* job;
  std::string error;
  std::int64_t failed_at;
  OptText metadata;
  std::int32_t dlq_retry_count;
  TopicFields origin;
};
SqlStatement insert_dead_letter(const DeadLetterRow& row);
SqlStatement insert_execution_claims(const std::string& job_id, const std::string& worker_id,
                                     std::int64_t claimed_at);

// Reads of whole jobs (job columns; archived job columns for the archive).
SqlStatement select_jobs_by_id(const std::string& id);
SqlStatement select_archived_jobs_by_id(const std::string& id);
SqlStatement select_jobs_by_unique_key(const std::string& unique_key);
SqlStatement select_jobs_by_id_and_status(const std::string& id, JobStatus status, const OptText& namespace_);
SqlStatement select_jobs_by_ids_and_status(std::span<const std::string> ids, JobStatus status,
                                           const OptText& namespace_);

// Where a read of claim candidates starts: after this row of the order.
struct CandidatePosition {
  std::int32_t priority;
  std::int64_t scheduled_at;
  std::string id;
};
SqlStatement select_jobs_claim_candidates(const std::string& queue, std::int64_t now, const OptText& namespace_,
                                          std::int64_t limit, bool last_in_first_out,
                                          const std::optional<CandidatePosition>& after);

SqlStatement select_job_dependencies_by_job(const std::string& job_id);
SqlStatement select_job_dependencies_by_dependency(const std::string& depends_on_job_id);
SqlStatement count_jobs_unfinished_by_ids(std::span<const std::string> ids);
SqlStatement count_archived_jobs_unfinished_by_ids(std::span<const std::string> ids);
SqlStatement count_jobs_by_status(const std::string& queue, const OptText& namespace_);
SqlStatement count_archived_jobs_by_status(const std::string& queue, const OptText& namespace_);

// Updates and deletes.
SqlStatement update_jobs_claim(const std::string& id, std::int64_t now);
SqlStatement update_jobs_requeue(const std::string& id, std::int64_t scheduled_at);
SqlStatement update_jobs_schedule_retry(const std::string& id, std::int64_t scheduled_at,
                                        const OptText& namespace_);
SqlStatement update_jobs_cancel_request(const std::string& id, const OptText& namespace_);
SqlStatement delete_jobs_by_id(const std::string& id);
SqlStatement delete_execution_claims_by_job(const std::string& job_id);

}  // namespace drovek::sqlite::stmt
