#pragma once
// Subscriptions of topics: a fan-out subscription gets one job per publish,
// a log subscription reads the topic's log by cursor or by leases.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace subscription_fields {
namespace s = schema::topic_subscriptions;
using R = SubscriptionRecord;
inline constexpr FieldBinding<R> kBindings[] = {
    bind_field<&R::topic>(s::topic),
    bind_field<&R::subscription_name>(s::subscription_name),
    bind_field<&R::task_name>(s::task_name),
    bind_field<&R::queue>(s::queue),
    bind_field<&R::active>(s::active),
    bind_field<&R::durable>(s::durable),
    bind_field<&R::owner_worker_id>(s::owner_worker_id),
    bind_field<&R::created_at>(s::created_at),
    bind_field<&R::priority>(s::priority),
    bind_field<&R::max_retries>(s::max_retries),
    bind_field<&R::timeout_ms>(s::timeout_ms),
    bind_field<&R::mode>(s::mode),
    bind_field<&R::cursor>(s::cursor),
};
}  // namespace subscription_fields

inline constexpr auto subscription_from_row =
    row_reader(schema::topic_subscriptions::columns, subscription_fields::kBindings);

// Where a log subscription stands: its cursor, absent before its first
// acknowledgement.
struct LogPosition {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
};

// Registers the subscription (its `cursor` is not written). Registering it
// again keeps `active`, `created_at` and the cursor and replaces task,
// queue, durability and mode; the owner and the delivery settings are
// replaced too, an absent one cleared: a registration writes the whole
// record, so an owner left out can no longer reap what the caller just made
// durable.
SqlStatement upsert_topic_subscriptions(SqlDialect dialect, const SubscriptionRecord& subscription);
SqlStatement delete_topic_subscription(SqlDialect dialect, const std::string& topic,
                                       const std::string& subscription_name);
SqlStatement update_topic_subscriptions_active(SqlDialect dialect, const std::string& topic,
                                               const std::string& subscription_name, bool active);
// Every subscription, in the database's order.
SqlStatement select_topic_subscriptions(SqlDialect dialect);
// The active subscriptions of `topic`, oldest first, ties by name: the order
// in which a publish makes its deliveries.
SqlStatement select_topic_subscriptions_active_of_topic(SqlDialect dialect, const std::string& topic);
// One row when `subscription_name` is a log subscription of `topic`.
SqlStatement select_topic_subscriptions_log_exists(SqlDialect dialect, const std::string& topic,
                                                   const std::string& subscription_name);
// The cursor of that log subscription; no row when it is none.
SqlStatement select_topic_subscriptions_log_cursor(SqlDialect dialect, const std::string& topic,
                                                   const std::string& subscription_name);
// topic, subscription_name, cursor of every log subscription.
SqlStatement select_topic_subscriptions_log_positions(SqlDialect dialect);
inline LogPosition log_position_from_row(const Row& row) { return {row.text(0), row.text(1), row.opt_text(2)}; }
// Moves the cursor to `cursor` only when that is past it (or it has none),
// so that no acknowledgement takes it back.
SqlStatement update_topic_subscriptions_cursor(SqlDialect dialect, const std::string& topic,
                                               const std::string& subscription_name, const std::string& cursor);
// The owners of owned subscriptions created before `cutoff`.
SqlStatement select_topic_subscriptions_owners_before(SqlDialect dialect, std::int64_t cutoff);
// Deletes the subscriptions of these owners created before `cutoff`.
SqlStatement delete_topic_subscriptions_of_owners(SqlDialect dialect, std::span<const std::string> owners,
                                                  std::int64_t cutoff);

}  // namespace drovek::sql
