/*
 * Builds the shared scheduler state and fills in its task settings. scheduler_new comes first;
 * register_task then adds to a map without a lock, so it has to run before the loop starts reading
 * that map. claim_of pairs a token with the scheduler_id held at that moment, so claims name a
 * different owner once the id is replaced.
 */
#include "core/scheduler/state.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/uuid.hpp"

namespace drovek::scheduler {

std::optional<ExecutionClaim> claim_of(const SchedulerState& state, const std::string& token) {
  if (token.empty()) return std::nullopt;
  return ExecutionClaim{state.scheduler_id, token};
}

std::shared_ptr<SchedulerState> scheduler_new(StorageBackend storage, std::vector<std::string> queues,
                                              SchedulerConfig config, std::optional<std::string> namespace_,
                                              std::shared_ptr<util::Clock> clock) {
  auto state = std::make_shared<SchedulerState>();
  state->config = std::move(config);
  state->queues = std::move(queues);
  state->scheduler_id = fmt::format("{}-{}", "scheduler", uuid_v7());
  state->namespace_ = std::move(namespace_);
  state->storage = std::move(storage);
  state->clock = std::move(clock);
  // Reads the clock through the state, because the parameter was moved from on the line before.
  state->paused_cache.refreshed_at = state->clock->monotonic_ms();
  return state;
}

void register_task(SchedulerState& state, const std::string& name, TaskConfig config) {
  // The breaker settings are read here, before config is moved into the map below.
  if (config.circuit_breaker) {
    auto registered = breaker_register(state.storage, name, *config.circuit_breaker);
    if (!registered) {
      log::error("drovek::scheduler", "failed to register circuit breaker for {}: {}", name,
                 registered.error().to_string());
    }
  }
  state.task_configs.insert_or_assign(name, std::move(config));
}

}  // namespace drovek::scheduler
