#include "python/worker/claims_held_here.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/util/per_process.hpp"

namespace drovek::python {

namespace {

struct Workers {
  std::mutex mutex;
  std::vector<std::shared_ptr<scheduler::SchedulerState>> states;
};

// A forked child holds none of its parent's claims, and starts with a table
// of its own. Made as the module loads; outlives every exit hook.
auto* const held_per_process = new util::PerProcess<Workers>(std::make_shared<Workers>());

Workers& workers() { return held_per_process->own(); }

}  // namespace

ClaimsHeldHere::ClaimsHeldHere(std::shared_ptr<scheduler::SchedulerState> state) : state_(std::move(state)) {
  Workers& table = workers();
  std::lock_guard lock(table.mutex);
  table.states.push_back(state_);
}

ClaimsHeldHere::~ClaimsHeldHere() {
  Workers& table = workers();
  std::lock_guard lock(table.mutex);
  std::erase(table.states, state_);
}

std::optional<ExecutionClaim> claim_held_here(const std::string& job_id) {
  Workers& table = workers();
  std::lock_guard lock(table.mutex);
  for (const auto& state : table.states) {
    if (auto token = state->held_claims.token_of(job_id)) return scheduler::claim_of(*state, *token);
  }
  return std::nullopt;
}

}  // namespace drovek::python
