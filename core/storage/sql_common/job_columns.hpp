#pragma once
// The select lists of job reads, in the order the row readers take them.
// A listing list leaves out payload and result, which can be large: claim
// candidates and listings load a job whole by id only once they need it.
// `topic` and `subscription_name` are in no list: they are the store's own
// copy of what the job's notes say.
#include <array>

#include "core/storage/schema/tables.hpp"

namespace drovek::sql {

namespace job_cols {
namespace j = schema::jobs;
namespace a = schema::archived_jobs;

// The 25 fields of a Job, in Job order.
inline constexpr std::array job_columns{
    j::id,         j::queue,          j::task_name,    j::payload,    j::status,        j::priority,
    j::created_at, j::scheduled_at,   j::started_at,   j::completed_at, j::retry_count, j::max_retries,
    j::result,     j::error,          j::timeout_ms,   j::unique_key, j::progress,      j::metadata,
    j::notes,      j::cancel_requested, j::expires_at, j::result_ttl_ms, j::namespace_, j::has_deps,
    j::debounce_key};

// The job columns without payload and result (23).
inline constexpr std::array job_listing_columns{
    j::id,          j::queue,       j::task_name,  j::status,     j::priority,    j::created_at,
    j::scheduled_at, j::started_at, j::completed_at, j::retry_count, j::max_retries, j::error,
    j::timeout_ms,  j::unique_key,  j::progress,   j::metadata,   j::notes,       j::cancel_requested,
    j::expires_at,  j::result_ttl_ms, j::namespace_, j::has_deps,  j::debounce_key};

// The first 23 fields of a Job: the archive keeps no has_deps or debounce_key.
inline constexpr std::array archived_job_columns{
    a::id,          a::queue,        a::task_name,  a::payload,      a::status,      a::priority,
    a::created_at,  a::scheduled_at, a::started_at, a::completed_at, a::retry_count, a::max_retries,
    a::result,      a::error,        a::timeout_ms, a::unique_key,   a::progress,    a::metadata,
    a::notes,       a::cancel_requested, a::expires_at, a::result_ttl_ms, a::namespace_};

// The archived job columns without payload and result (21).
inline constexpr std::array archived_job_listing_columns{
    a::id,          a::queue,        a::task_name,    a::status,      a::priority,    a::created_at,
    a::scheduled_at, a::started_at,  a::completed_at, a::retry_count, a::max_retries, a::error,
    a::timeout_ms,  a::unique_key,   a::progress,     a::metadata,    a::notes,       a::cancel_requested,
    a::expires_at,  a::result_ttl_ms, a::namespace_};

}  // namespace job_cols

using job_cols::archived_job_columns;
using job_cols::archived_job_listing_columns;
using job_cols::job_columns;
using job_cols::job_listing_columns;

}  // namespace drovek::sql
