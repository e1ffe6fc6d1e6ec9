#pragma once
// Job rows as the job selects return them, in the order of their lists.
#include "core/storage/job.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek::sqlite {

// The 25 job columns of `jobs`.
Job job_from_row(const Row& row);
// The 23 job listing columns: payload and result left out.
Job job_from_listing_row(const Row& row);
// The 23 archived job columns: no dependencies flag, no debounce key.
Job archived_job_from_row(const Row& row);

}  // namespace drovek::sqlite
