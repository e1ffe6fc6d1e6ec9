#pragma once
// The workers of an earlier version still at work on a store whose keys
// are about to move (name_layout.hpp) or be counted (namespace_index.hpp).
// Such a worker keeps beating under its key as it stood and runs the job
// it holds: moved under it, it would be taken for dead and its job run
// again beside it, and what it writes afterwards would land on keys
// nothing reads or counts. So the store is not opened while one of them is
// alive. A worker is of an earlier version when its hash records no layout
// of this version's (layout_marks.hpp): a live worker of this version
// holds no open back.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// The registered workers whose heartbeat, read under worker:{id} with the
// id as it stood, is at most the liveness window old at `now`: those of an
// earlier version by id, sorted, and how many of this version's. A key in
// `written` holds what the move itself put there, not a heartbeat of the
// worker it reads as.
struct LiveWorkers {
  std::vector<std::string> earlier;
  std::size_t of_this_layout = 0;
};
Result<LiveWorkers> live_workers_by_layout(Connection& connection, const RedisBackend& backend, std::int64_t now,
                                           const std::set<std::string>& written);

// The refusal to open the store while `workers` run.
CoreError earlier_workers_running(const std::vector<std::string>& workers);

}  // namespace drovek::redis
