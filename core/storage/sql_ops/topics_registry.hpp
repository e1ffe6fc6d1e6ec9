#pragma once
// Declared topics and subscriptions. Each operation is one statement run
// without a transaction; unknown topics and subscriptions are no error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Declares the log topic `name` (the caller has checked the retention);
// declaring it again keeps the first declaration time.
Status declare_topic(sql::ConnectionPool& pool, const std::string& name, std::optional<std::int64_t> retention_ms);
// The declaration of `name`; none when it was never declared.
Result<std::optional<TopicRecord>> topic_mode(sql::ConnectionPool& pool, const std::string& name);
Result<std::vector<TopicRecord>> list_declared_topics(sql::ConnectionPool& pool);

// Registers the subscription, or updates the registered one in place (its
// active state, creation time and cursor stay).
Status register_subscription(sql::ConnectionPool& pool, const SubscriptionRecord& subscription);
// Whether a subscription was deleted. Its deliveries stay for the purge.
Result<bool> unsubscribe(sql::ConnectionPool& pool, const std::string& topic, const std::string& subscription_name);
// Whether a subscription matched, also when it already was in that state.
Result<bool> set_subscription_active(sql::ConnectionPool& pool, const std::string& topic,
                                     const std::string& subscription_name, bool active);
Result<std::vector<SubscriptionRecord>> list_subscriptions(sql::ConnectionPool& pool);
// The active subscriptions of `topic`, oldest first, ties by name.
Result<std::vector<SubscriptionRecord>> list_subscriptions_by_topic(sql::ConnectionPool& pool,
                                                                    const std::string& topic);
// Deletes the owned subscriptions, durable or not, whose owner is not among
// `live_worker_ids` and which were created more than 60000 ms before now
// (a grace for a worker that subscribes before its first heartbeat); the
// number deleted.
Result<std::uint64_t> reap_ephemeral_subscriptions(sql::ConnectionPool& pool,
                                                   const std::vector<std::string>& live_worker_ids);

}  // namespace drovek::sql_ops
