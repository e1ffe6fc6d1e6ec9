#pragma once
// Per subscription and message, the lease state of a log message handed out
// by a lease: never leased (no row), leased, lease run out, acknowledged.
#include <cstdint>
#include <span>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Leases the message to the subscription until `lease_expires_at`: a first
// lease writes attempts 1, a later one adds 1. An existing row is taken only
// while it is unacknowledged and its lease has run out at `now`, so of two
// leasers that picked the same message only the first changes a row; the
// other's statement changes none.
SqlStatement upsert_topic_deliveries_lease(SqlDialect dialect, const std::string& topic,
                                           const std::string& subscription_name, const std::string& message_id,
                                           std::int64_t now, std::int64_t lease_expires_at);
// Acknowledges an unacknowledged delivery, leased or run out.
SqlStatement update_topic_deliveries_ack(SqlDialect dialect, const std::string& topic,
                                         const std::string& subscription_name, const std::string& message_id);
// Ends the lease of an unacknowledged delivery at once (lease_expires_at 0).
SqlStatement update_topic_deliveries_nack(SqlDialect dialect, const std::string& topic,
                                          const std::string& subscription_name, const std::string& message_id);
// (message_id, COUNT(*)) of the acknowledged deliveries of `topic` among
// `message_ids`; a message without one gives no row.
SqlStatement count_topic_deliveries_acked_by_message(SqlDialect dialect, const std::string& topic,
                                                     std::span<const std::string> message_ids);
// DISTINCT (topic, subscription_name) of every delivery, whether or not the
// subscription is still registered.
SqlStatement select_topic_deliveries_subscriptions(SqlDialect dialect);
SqlStatement delete_topic_deliveries_by_message_ids(SqlDialect dialect, std::span<const std::string> message_ids);

}  // namespace drovek::sql
