#pragma once
// The Redis change watch. Every script that makes a job claimable (a store,
// a return to Pending, a dependency released), and a claim that stopped at
// its bound of records it cannot take, with more behind them, publishes on
// the store's "changes" channel, and the watch holds a connection of its
// own subscribed to it, so an idle worker hears of new work as the script
// ends. Other writes are not announced: they give an idle worker nothing to
// claim, and its own polls find what comes due by the clock (a delayed job,
// a retry's backoff) or by a queue being resumed. Channels are server-wide,
// not per database, so a store under the same prefix in another database
// wakes the watch too, which costs its worker one poll.
#include <memory>

#include "core/result.hpp"
#include "core/storage/change_watch.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Fails when the subscribing connection cannot be opened; the worker then
// polls only.
Result<std::unique_ptr<ChangeWatch>> redis_watch_changes(const RedisBackend& backend);

}  // namespace drovek
