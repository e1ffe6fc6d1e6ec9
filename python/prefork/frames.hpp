#pragma once
// From a claimed job to the frame a child runs it from, and from a child's
// answer to the result the worker finalizes.
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/storage/job.hpp"

namespace drovek::python::prefork {

// The job's payload travels as the frame's payload, unchanged.
// `disabled_middleware` names the middleware the child must leave out for
// this job.
protocol::SchedulerMessage job_frame_from_job(const Job& job, std::vector<std::string> disabled_middleware);

// The result a success, failure or cancelled frame stands for; none for any
// other frame.
std::optional<scheduler::JobResult> job_result_from_frame(protocol::ExecutorFrame frame);

// A heartbeat without a free slot: the child starts no job from then on and
// ends, once it has answered every job it started.
bool takes_no_more_jobs(const protocol::ExecutorFrame& frame);

}  // namespace drovek::python::prefork
