#pragma once
// A window query over the task logs, as every backend takes it.
#include <cstdint>
#include <optional>
#include <string>

namespace drovek {

// An absent filter matches every value, a NULL namespace included; a given
// namespace never matches a line logged without one.
struct TaskLogQuery {
  std::optional<std::string> task_name;
  std::optional<std::string> level;
  std::int64_t since = 0;  // epoch ms, inclusive
  // At most this many lines; never negative (the caller refuses that, and
  // PostgreSQL would too).
  std::int64_t limit = 0;
  std::optional<std::string> namespace_;
};

}  // namespace drovek
