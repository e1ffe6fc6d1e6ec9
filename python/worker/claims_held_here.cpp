#include "python/worker/claims_held_here.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace drovek::python {

namespace {

struct Workers {
  std::mutex mutex;
  std::vector<std::shared_ptr<scheduler::SchedulerState>> states;
};

Workers& workers() {
  static auto* held = new Workers();  // outlives every exit hook
  return *held;
}

}  // namespace

ClaimsHeldHere::ClaimsHeldHere(std::shared_ptr<scheduler::SchedulerState> state) : state_(std::move(state)) {
  std::lock_guard lock(workers().mutex);
  workers().states.push_back(state_);
}

ClaimsHeldHere::~ClaimsHeldHere() {
  std::lock_guard lock(workers().mutex);
  std::erase(workers().states, state_);
}

std::optional<ExecutionClaim> claim_held_here(const std::string& job_id) {
  std::lock_guard lock(workers().mutex);
  for (const auto& state : workers().states) {
    if (auto token = state->held_claims.token_of(job_id)) return scheduler::claim_of(*state, *token);
  }
  return std::nullopt;
}

}  // namespace drovek::python
