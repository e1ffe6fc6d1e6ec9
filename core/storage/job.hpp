#pragma once
// The job record, its status and the enqueue request it is made from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace drovek {

using Bytes = std::vector<std::uint8_t>;

enum class JobStatus : std::int32_t {
  Pending = 0,
  Running = 1,
  Complete = 2,
  Failed = 3,
  Dead = 4,
  Cancelled = 5,
};

// "Pending", "Running", ... : the form used in job JSON.
std::string_view job_status_name(JobStatus status);
Result<JobStatus> job_status_from_name(std::string_view name);
// A stored integer outside 0..5 reads as Pending.
JobStatus job_status_from_int(std::int64_t value);
// "pending", "running", ... : the form shown to Python.
std::string_view job_status_lower_name(JobStatus status);

struct Job {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  bool has_deps = false;
  std::optional<std::string> debounce_key;

  bool operator==(const Job&) const = default;
};

struct NewJob {
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
  std::optional<std::string> debounce_key;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::vector<std::string> depends_on;
  // The id the job takes; none gives it a fresh one. A dead letter retried
  // becomes the job of the entry's own id, so that the store can tell a
  // second retry of the entry that the first one happened.
  std::optional<std::string> id;
};

// The only constructor of a Job from a request: the request's id or a fresh
// UUID v7, created_at = now, Pending, has_deps from depends_on (the ids are
// dropped).
Job job_new(NewJob request);

}  // namespace drovek
