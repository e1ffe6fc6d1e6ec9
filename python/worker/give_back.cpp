#include "python/worker/give_back.hpp"

#include "core/log.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/worker_dispatch.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";

}  // namespace

GiveBackJob give_back_to(std::shared_ptr<scheduler::SchedulerState> state) {
  // Whatever the cause, the job waits in the queue for this or another
  // worker.
  return [state = std::move(state)](const scheduler::DispatchedJob& dispatched, NotStarted) {
    const std::string& job_id = dispatched.job.id;
    // Every job a worker dispatches has its claim; it goes back only under it.
    if (dispatched.claim) {
      Status returned = scheduler::rollback_claim(*state, job_id, *dispatched.claim, state->clock->now_ms());
      if (!returned) {
        log::error(kTarget, "[drovek] could not return unstarted job {} to the queue: {}", job_id,
                   returned.error().to_string());
      }
    }
    scheduler::in_flight_release(*state, job_id);
  };
}

}  // namespace drovek::python
