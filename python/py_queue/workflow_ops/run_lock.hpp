#pragma once
// The run's lock, under which a worker's tracker makes the jobs of the steps
// known only at run time: a fan-out's calls, a fan-in, the steps after them
// (drovek/workflow_deferred.py, `run_lock`, which names it the same way).
// Such a job is stored before it is stamped on its node and may run in
// between, so a step without a job may be one whose body is already running.
#include <string>

#include "core/result.hpp"
#include "core/storage/backend.hpp"

namespace drovek::python {

// Whether no tracker is making jobs for the run: its lock could be taken
// (and is let go at once). A tracker that takes it later reads the run
// again under it, and makes nothing for a run that is over by then.
Result<bool> no_job_being_made(const StorageBackend& backend, const std::string& run_id);

}  // namespace drovek::python
