#pragma once
// The end of a run: every child is asked to stop after its job, given 30
// seconds, then killed; every child is reaped and every thread joined.
#include <chrono>
#include <thread>
#include <vector>

#include "python/prefork/run_state.hpp"

namespace drovek::python::prefork {

// How long a child may take to finish its job and exit once asked to.
inline constexpr std::chrono::seconds kChildExitLimit{30};

// The cancel router must have been told to end already (its channel
// closed); the watchdog is stopped here.
void shut_down_children(RunState& run, std::vector<std::thread>& readers, std::thread& watchdog, std::thread& router);

}  // namespace drovek::python::prefork
