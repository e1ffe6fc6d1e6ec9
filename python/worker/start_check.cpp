/*
 * Wraps claim_vouched_for as the pool's start callback; the callback shares ownership of the
 * scheduler state, so the state outlives it.
 */
#include "python/worker/start_check.hpp"

#include "core/scheduler/start_check.hpp"

namespace drovek::python {

StartCheck start_check_for(std::shared_ptr<scheduler::SchedulerState> state) {
  return [state = std::move(state)](const scheduler::DispatchedJob& dispatched) {
    return scheduler::claim_vouched_for(*state, dispatched);
  };
}

}  // namespace drovek::python
