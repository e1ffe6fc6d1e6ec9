#pragma once
// The error history of a job: one row per failed attempt.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// `id` is a fresh UUID v7.
SqlStatement insert_job_errors(SqlDialect dialect, const std::string& id, const std::string& job_id,
                               std::int32_t attempt, const std::string& error, std::int64_t failed_at);
// id, job_id, attempt, error, failed_at of the job's attempts, by attempt.
SqlStatement select_job_errors_by_job(SqlDialect dialect, const std::string& job_id);

}  // namespace drovek::sql
