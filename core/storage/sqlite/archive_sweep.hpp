#pragma once
// Moving finished jobs that are still in the live table into the archive.
// Finishing operations archive their job themselves; this sweeps up what is
// left over (rows from before that rule, or a crash between writes).
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Moves the Complete, Dead and Cancelled jobs completed before `cutoff`;
// returns how many archive rows were written. A job whose id is already
// archived is dropped from the live table without being counted.
Result<std::uint64_t> sqlite_archive_old_jobs(const SqliteBackend& backend, std::int64_t cutoff);

}  // namespace drovek
