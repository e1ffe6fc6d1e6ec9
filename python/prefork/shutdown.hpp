#pragma once
// The end of a run: every child is asked to stop after its job, given the
// drain window and 30 seconds more, then killed; every child is reaped and
// every thread joined.
#include <chrono>
#include <thread>
#include <vector>

#include "python/prefork/run_state.hpp"

namespace drovek::python::prefork {

// How long past the drain window a child may take to finish its job and
// exit once asked to.
inline constexpr std::chrono::seconds kChildExitLimit{30};

// The cancel router must have been told to end already (its channel
// closed); the watchdog is stopped here. The pool stops as the worker's
// stop begins, so the children's time counts from there: a job must not be
// cut short within the drain window that the worker gives it.
void shut_down_children(RunState& run, std::vector<std::thread>& readers, std::thread& watchdog, std::thread& router,
                        std::chrono::seconds drain);

}  // namespace drovek::python::prefork
