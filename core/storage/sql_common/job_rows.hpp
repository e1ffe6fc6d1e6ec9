#pragma once
// Job rows as the job selects return them, read from the same column lists
// the selects name (job_columns.hpp). The archive shares the job columns'
// names, so one set of bindings reads both tables: a list without payload
// and result leaves the payload empty and the result absent, and an archive
// row, which keeps no has_deps or debounce_key, leaves those at their
// defaults.
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql_common/job_columns.hpp"

namespace drovek::sql {

namespace job_fields {
namespace j = schema::jobs;
inline constexpr FieldBinding<Job> kBindings[] = {
    bind_field<&Job::id>(j::id),
    bind_field<&Job::queue>(j::queue),
    bind_field<&Job::task_name>(j::task_name),
    bind_field<&Job::payload>(j::payload),
    bind_field<&Job::status>(j::status),
    bind_field<&Job::priority>(j::priority),
    bind_field<&Job::created_at>(j::created_at),
    bind_field<&Job::scheduled_at>(j::scheduled_at),
    bind_field<&Job::started_at>(j::started_at),
    bind_field<&Job::completed_at>(j::completed_at),
    bind_field<&Job::retry_count>(j::retry_count),
    bind_field<&Job::max_retries>(j::max_retries),
    bind_field<&Job::result>(j::result),
    bind_field<&Job::error>(j::error),
    bind_field<&Job::timeout_ms>(j::timeout_ms),
    bind_field<&Job::unique_key>(j::unique_key),
    bind_field<&Job::progress>(j::progress),
    bind_field<&Job::metadata>(j::metadata),
    bind_field<&Job::notes>(j::notes),
    bind_field<&Job::cancel_requested>(j::cancel_requested),
    bind_field<&Job::expires_at>(j::expires_at),
    bind_field<&Job::result_ttl_ms>(j::result_ttl_ms),
    bind_field<&Job::namespace_>(j::namespace_),
    bind_field<&Job::has_deps>(j::has_deps),
    bind_field<&Job::debounce_key>(j::debounce_key),
};
}  // namespace job_fields

inline constexpr auto job_from_row = row_reader(job_columns, job_fields::kBindings);
inline constexpr auto job_from_listing_row = row_reader(job_listing_columns, job_fields::kBindings);
inline constexpr auto archived_job_from_row = row_reader(archived_job_columns, job_fields::kBindings);
inline constexpr auto archived_job_from_listing_row = row_reader(archived_job_listing_columns, job_fields::kBindings);

}  // namespace drovek::sql
