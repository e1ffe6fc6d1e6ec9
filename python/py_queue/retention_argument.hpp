#pragma once
// A `retention` argument (table name to seconds) as the scheduler's
// windows, shared by the constructor and the retention preview.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/scheduler/retention_config.hpp"

namespace drovek::python {

using RetentionArgument = std::map<std::string, std::int64_t>;

// None stays none; an empty map is a configuration with every window
// absent. Raises ValueError on a negative or overflowing window or an
// unknown table.
std::optional<scheduler::RetentionConfig> parse_retention_config(const std::optional<RetentionArgument>& retention);

}  // namespace drovek::python
