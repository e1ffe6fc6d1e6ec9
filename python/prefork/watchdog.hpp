#pragma once
// The prefork pool's enforcement of each job's time-out: four times a
// second it kills the child of every job past its deadline and reports the
// job as timed out. The dispatcher restarts the child before the next job.
#include <memory>
#include <thread>

#include "python/prefork/run_state.hpp"

namespace drovek::python::prefork {

// Runs until the run's watchdog stop flag is raised or the result channel
// closes. Throws std::system_error when the thread cannot be made.
std::thread spawn_prefork_watchdog(std::shared_ptr<RunState> run);

}  // namespace drovek::python::prefork
