/*
 * Formats the log lines for a task's start and success, both under kTaskLinesTarget.
 */
#include "python/task_lines.hpp"

#include "core/log.hpp"

namespace drovek::python {

void log_task_received(const std::string& task_name, const std::string& job_id) {
  log::info(kTaskLinesTarget, "[drovek] Task {}[{}] received", task_name, job_id);
}

void log_task_succeeded(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns) {
  // Nanoseconds are shown as seconds with three decimals: 1234567890 prints as 1.235s.
  log::info(kTaskLinesTarget, "[drovek] Task {}[{}] succeeded in {:.3f}s", task_name, job_id,
            static_cast<double>(wall_time_ns) / 1e9);
}

}  // namespace drovek::python
