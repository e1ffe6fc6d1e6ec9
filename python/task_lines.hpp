#pragma once
// The two lines every job logs, whichever pool runs it: when a pool takes it
// on, and when its task has returned. They read alike on every pool, under
// the one logger "drovek.worker.task".
#include <cstdint>
#include <string>

namespace drovek::python {

inline constexpr const char* kTaskLinesTarget = "drovek::worker::task";

void log_task_received(const std::string& task_name, const std::string& job_id);
void log_task_succeeded(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns);

}  // namespace drovek::python
