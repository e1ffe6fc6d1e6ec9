#pragma once
// From the queue's settings and the task configurations to the scheduler's
// records. Pure conversion; the only failures are the ValueErrors of a bad
// rate text or on_excess word.
#include <cstdint>
#include <optional>
#include <string>

#include "core/scheduler/config.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_task_config.hpp"

namespace drovek::python {

// `workers` is how many jobs the worker's pool runs at once, at least 1;
// `coroutine_concurrency` is already at least 1.
scheduler::SchedulerConfig scheduler_config_for(const PyQueue& queue, std::size_t workers, bool prefork,
                                                std::int32_t coroutine_concurrency);

// Float seconds to whole milliseconds; negative, infinite and NaN give 0.
std::int64_t seconds_to_ms(double seconds);

// Throw ValueError (bind::Raise) with the fixed texts.
std::optional<scheduler::RateSpec> parse_task_rate(const std::optional<std::string>& text, const char* field,
                                                   const std::string& task_name);
bool parse_on_excess_drop(const std::optional<std::string>& text, const std::string& task_name);

scheduler::TaskConfig task_config_from(const PyTaskConfig& config);

}  // namespace drovek::python
