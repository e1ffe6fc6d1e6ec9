#pragma once
// From a claimed job to the frame a child runs it from, and from a child's
// answer to the result the worker finalizes.
#include <optional>

#include "core/protocol/frame.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/storage/job.hpp"

namespace drovek::python::prefork {

// The job's payload travels as the frame's payload, unchanged.
protocol::SchedulerMessage job_frame_from_job(const Job& job);

// The result a success, failure or cancelled frame stands for; none for any
// other frame.
std::optional<scheduler::JobResult> job_result_from_frame(protocol::ExecutorFrame frame);

}  // namespace drovek::python::prefork
