/*
 * Converts retention seconds per table into the scheduler's millisecond windows, refusing the
 * whole argument at the first bad entry; {"task_logs": 60} gives a task_logs window of 60000 and
 * leaves the other four absent.
 */
#include "python/py_queue/retention_argument.hpp"

#include <fmt/format.h>

#include "python/bind/errors.hpp"
#include "python/py_queue/durations.hpp"

namespace drovek::python {

std::optional<scheduler::RetentionConfig> parse_retention_config(const std::optional<RetentionArgument>& retention) {
  if (!retention) return std::nullopt;
  scheduler::RetentionConfig config;
  // The map iterates in name order, so of several bad entries the one sorting first decides the
  // error. Within an entry the number is checked before the name: an unknown table with -1 is
  // reported as negative.
  for (const auto& [table, seconds] : *retention) {
    if (seconds < 0) bind::raise_value_error("retention windows must be non-negative");
    std::optional<std::int64_t> ms = checked_seconds_to_ms(seconds);
    if (!ms) bind::raise_value_error("retention window too large, would overflow");
    if (table == "archived_jobs") config.archived_jobs_ttl_ms = ms;
    else if (table == "dead_letter") config.dead_letter_ttl_ms = ms;
    else if (table == "task_logs") config.task_logs_ttl_ms = ms;
    else if (table == "task_metrics") config.task_metrics_ttl_ms = ms;
    else if (table == "job_errors") config.job_errors_ttl_ms = ms;
    else bind::raise_value_error(fmt::format("unknown retention table '{}'", table));
  }
  return config;
}

}  // namespace drovek::python
