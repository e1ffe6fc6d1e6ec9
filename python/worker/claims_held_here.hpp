#pragma once
// The claims under which the workers of this process run their jobs, for
// what a running task writes about its own job (its progress, from a
// thread or a prefork child): the write names its run's claim, so that a
// try taken back from this worker, and run again elsewhere, changes
// nothing of the job.
#include <memory>
#include <optional>
#include <string>

#include "core/scheduler/state.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek::python {

// A worker's claims are looked at from its start to its end.
class ClaimsHeldHere {
 public:
  explicit ClaimsHeldHere(std::shared_ptr<scheduler::SchedulerState> state);
  ~ClaimsHeldHere();
  ClaimsHeldHere(const ClaimsHeldHere&) = delete;
  ClaimsHeldHere& operator=(const ClaimsHeldHere&) = delete;

 private:
  std::shared_ptr<scheduler::SchedulerState> state_;
};

// The claim a worker of this process holds the job under; none when no
// worker here runs it.
std::optional<ExecutionClaim> claim_held_here(const std::string& job_id);

}  // namespace drovek::python
