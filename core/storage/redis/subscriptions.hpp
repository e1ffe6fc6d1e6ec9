#pragma once
// Topic subscriptions on Redis: the record under sub:{topic}:{name} and its
// members in subs:all, subs:by_topic:{topic} and subs:by_owner:{owner}.
// Every write is a compare-and-set on the record read, so no concurrent
// write is lost: a flag, a cursor or an owner written meanwhile makes the
// writer read again.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/storage/topic_records.hpp"

namespace drovek {

// Inserts the subscription, or updates every setting of a stored one (an
// absent setting clears it) while keeping its creation time, active flag
// and cursor.
Status redis_register_subscription(const RedisBackend& backend, const SubscriptionRecord& subscription);
// False when there is no such subscription.
Result<bool> redis_set_subscription_active(const RedisBackend& backend, const std::string& topic,
                                           const std::string& name, bool active);
Result<bool> redis_unsubscribe(const RedisBackend& backend, const std::string& topic, const std::string& name);
// Moves a log subscription's cursor forward in stream-id order; false when
// it would not move, or for a fan-out or missing subscription.
Result<bool> redis_ack_topic_cursor(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                    const std::string& cursor);
// Every subscription, paused ones included, in no defined order.
Result<std::vector<SubscriptionRecord>> redis_list_subscriptions(const RedisBackend& backend);
// The topic's active subscriptions, oldest first, then by name.
Result<std::vector<SubscriptionRecord>> redis_list_subscriptions_by_topic(const RedisBackend& backend,
                                                                          const std::string& topic);
// Removes the subscriptions older than a minute whose owner is not among
// `live_worker_ids`; how many.
Result<std::uint64_t> redis_reap_ephemeral_subscriptions(const RedisBackend& backend,
                                                         const std::vector<std::string>& live_worker_ids);

namespace redis {
// Whom a publish to `topic` reaches, from the replies at `first` onwards:
// the topic's declaration (nil for none), then its subscription records
// (nil where one is gone). The declaration is read only when no active
// subscription is a log subscription.
Result<PublishTargets> topic_targets_from(const std::string& topic, const std::vector<Reply>& replies,
                                          std::size_t first);
// The stored subscription, absent when there is none.
Result<std::optional<SubscriptionRecord>> read_subscription(Connection& connection, const RedisBackend& backend,
                                                            const std::string& topic, const std::string& name);
}  // namespace redis

}  // namespace drovek
