#pragma once
// The error history of a job: one row per failed attempt.
#include <cstdint>
#include <string>

#include "core/storage/job_error.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace job_error_fields {
namespace e = schema::job_errors;
inline constexpr FieldBinding<JobError> kBindings[] = {
    bind_field<&JobError::id>(e::id),
    bind_field<&JobError::job_id>(e::job_id),
    bind_field<&JobError::attempt>(e::attempt),
    bind_field<&JobError::error>(e::error),
    bind_field<&JobError::failed_at>(e::failed_at),
};
}  // namespace job_error_fields

// Reads the rows of `select_job_errors_by_job`, which lists every column.
inline constexpr auto job_error_from_row = row_reader(schema::job_errors::columns, job_error_fields::kBindings);

// `id` is a fresh UUID v7.
SqlStatement insert_job_errors(SqlDialect dialect, const std::string& id, const std::string& job_id,
                               std::int32_t attempt, const std::string& error, std::int64_t failed_at);
// id, job_id, attempt, error, failed_at of the job's attempts, by attempt.
SqlStatement select_job_errors_by_job(SqlDialect dialect, const std::string& job_id);

}  // namespace drovek::sql
