/*
 * Translates job statuses between enum, stored integer and name, and builds a fresh Job from an
 * enqueue request. The integer is the common ground: it indexes both name tables, and a position
 * in the first table is cast back to a status.
 */
#include "core/storage/job.hpp"

#include <array>
#include <fmt/format.h>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {
namespace {

// Order follows the values of JobStatus; a new status needs its name at the same position here and
// in kLowerNames, and the bound 6 raised below.
constexpr std::array<std::string_view, 6> kNames = {"Pending", "Running", "Complete",
                                                    "Failed",  "Dead",    "Cancelled"};
constexpr std::array<std::string_view, 6> kLowerNames = {"pending", "running", "complete",
                                                         "failed",  "dead",    "cancelled"};

// Keeps a status cast from a stray integer from reading past the tables; it is named as Pending.
std::size_t index_of(JobStatus status) {
  const auto value = static_cast<std::int32_t>(status);
  return (value >= 0 && value < 6) ? static_cast<std::size_t>(value) : 0;
}

}  // namespace

std::string_view job_status_name(JobStatus status) { return kNames[index_of(status)]; }

std::string_view job_status_lower_name(JobStatus status) { return kLowerNames[index_of(status)]; }

// Matching is exact, so "pending" is an error.
Result<JobStatus> job_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<JobStatus>(i);
  }
  return CoreError::json(fmt::format(
      "unknown variant `{}`, expected one of `Pending`, `Running`, `Complete`, `Failed`, `Dead`, "
      "`Cancelled`",
      name));
}

// The range is tested before narrowing: 4294967297 cut to 32 bits would be 1, Running.
JobStatus job_status_from_int(std::int64_t value) {
  return (value >= 0 && value < 6) ? static_cast<JobStatus>(value) : JobStatus::Pending;
}

Job job_new(NewJob request) {
  Job job;
  job.created_at = now_ms();
  job.id = request.id ? std::move(*request.id) : uuid_v7();
  job.queue = std::move(request.queue);
  job.task_name = std::move(request.task_name);
  job.payload = std::move(request.payload);
  job.status = JobStatus::Pending;
  job.priority = request.priority;
  job.scheduled_at = request.scheduled_at;
  job.retry_count = 0;
  job.max_retries = request.max_retries;
  job.timeout_ms = request.timeout_ms;
  job.unique_key = std::move(request.unique_key);
  job.metadata = std::move(request.metadata);
  job.notes = std::move(request.notes);
  job.cancel_requested = false;
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  job.namespace_ = std::move(request.namespace_);
  // Must be read from the request here, as the job keeps just this flag.
  job.has_deps = !request.depends_on.empty();
  job.debounce_key = std::move(request.debounce_key);
  return job;
}

}  // namespace drovek
