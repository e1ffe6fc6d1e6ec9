#pragma once
// Which configured queues may be claimed from. Paused queues are read from
// storage at most once a second; a pause takes up to that long to show.
#include <string>
#include <vector>

#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// The configured queues that are not paused, in configured order. A failed
// read counts as "nothing paused" until the next refresh: serving a paused
// queue for a second is better than stalling every queue on a storage hiccup.
std::vector<std::string> refresh_paused_cache(SchedulerState& state);

}  // namespace drovek::scheduler
