#pragma once
// The error history of a job: one row per failed attempt.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Appends the attempt's error to the job's history. With a namespace the job
// must be visible in it (live or archived), or nothing is written.
Status sqlite_record_job_error(const SqliteBackend& backend, const std::string& job_id, std::int32_t attempt,
                               const std::string& error, const std::optional<std::string>& namespace_);

}  // namespace drovek
