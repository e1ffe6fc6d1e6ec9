#pragma once
// The move of a finished job from the live table to the archive.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Inside the caller's transaction: the archive row is the record as the
// caller has just finished it, and the live row goes.
Status archive_job(sql::Connection& connection, const Job& job);

// Sweeps up finished jobs left in the live table (rows from before every
// finish archived its job): the Complete, Dead and Cancelled ones completed
// before `cutoff`. Returns how many archive rows were written; a job whose
// id is already archived leaves the live table without being counted.
Result<std::uint64_t> archive_old_jobs(sql::ConnectionPool& pool, std::int64_t cutoff);

}  // namespace drovek::sql_ops
