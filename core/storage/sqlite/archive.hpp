#pragma once
// The move of a finished job out of the live table, inside the caller's
// transaction: the archive row is the record as the caller has just set it.
#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek {

Status sqlite_archive_job(sqlite::Connection& connection, const Job& job);

}  // namespace drovek
