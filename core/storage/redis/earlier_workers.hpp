#pragma once
// The workers of the earlier version still at work on a store whose keys
// are about to move (name_layout.hpp). Such a worker keeps beating under
// its key as it stood and runs the job it holds: moved under it, it would
// be taken for dead and its job run again beside it, and what it writes
// afterwards would land on keys nothing reads. So the store is not opened
// while one of them is alive.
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
// id as it stood, is at most the liveness window old at `now`, sorted. A
// key in `written` holds what the move itself put there, not a heartbeat
// of the worker it reads as.
Result<std::vector<std::string>> live_earlier_workers(Connection& connection, const RedisBackend& backend,
                                                      std::int64_t now, const std::set<std::string>& written);

// The refusal to open the store while `workers` run.
CoreError earlier_workers_running(const std::vector<std::string>& workers);

}  // namespace drovek::redis
