#pragma once
// A task log line on Redis: the JSON under log:{id}, indexed in logs:all
// and logs:by_job:{job_id} by when it was logged.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/records.hpp"

namespace drovek::redis {

struct LogEntry {
  TaskLogRecord line;
  std::optional<std::string> namespace_;
};

// One object, all eight members in order, absent values as null.
std::string encode_log_entry(const LogEntry& entry);
// An object with extra and namespace optional, or the array of the eight
// values.
Result<LogEntry> decode_log_entry(std::string_view text);

}  // namespace drovek::redis
