#include "python/worker/give_back.hpp"

#include "core/log.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/worker_dispatch.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";

}  // namespace

GiveBackJob give_back_to(std::shared_ptr<scheduler::SchedulerState> state) {
  return [state = std::move(state)](const Job& job) {
    Status returned = scheduler::rollback_claim(*state, job.id, state->clock->now_ms());
    if (!returned) {
      log::error(kTarget, "[drovek] could not return unstarted job {} to the queue: {}", job.id,
                 returned.error().to_string());
    }
    scheduler::in_flight_release(*state, job.id);
  };
}

}  // namespace drovek::python
