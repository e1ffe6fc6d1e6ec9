#pragma once
// Job JSON: the text form of a Job, one compact object with the 25 fields in
// order, absent values as null, byte fields as arrays of numbers.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/job.hpp"

namespace drovek {

std::string job_to_json(const Job& job);

// Accepts the object form (members in any order) or an array of exactly 25
// values; fails with CoreError Json.
Result<Job> job_from_json(std::string_view text);

}  // namespace drovek
