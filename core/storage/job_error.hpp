#pragma once
// One failed attempt of a job, as stored in job_errors or a job's Redis
// error list.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace drovek {

struct JobError {
  std::string id;
  std::string job_id;
  std::int32_t attempt = 0;
  std::string error;
  std::int64_t failed_at = 0;

  bool operator==(const JobError&) const = default;
};

std::string job_error_to_json(const JobError& error);
// All five members are required; an array of the five values is accepted.
Result<JobError> job_error_from_json(std::string_view text);

}  // namespace drovek
