#pragma once
// The log of a topic: one row per message, ordered by its id (a UUID v7, so
// text order is publish order to the millisecond).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace topic_message_fields {
namespace m = schema::topic_messages;
using R = TopicMessageRecord;
inline constexpr FieldBinding<R> kBindings[] = {
    bind_field<&R::id>(m::id),
    bind_field<&R::topic>(m::topic),
    bind_field<&R::payload>(m::payload),
    bind_field<&R::metadata>(m::metadata),
    bind_field<&R::notes>(m::notes),
    bind_field<&R::created_at>(m::created_at),
    bind_field<&R::expires_at>(m::expires_at),
};
}  // namespace topic_message_fields

inline constexpr auto topic_message_from_row =
    row_reader(schema::topic_messages::columns, topic_message_fields::kBindings);

SqlStatement insert_topic_messages(SqlDialect dialect, const TopicMessageRecord& message);
// The messages of `topic` after `cursor` (all of them without one), oldest
// first, at most `limit`.
SqlStatement select_topic_messages_after_cursor(SqlDialect dialect, const std::string& topic,
                                                const std::optional<std::string>& cursor, std::int64_t limit);
// COUNT(*) and min(created_at) of the same messages: a subscription's lag.
SqlStatement count_topic_messages_after_cursor(SqlDialect dialect, const std::string& topic,
                                               const std::optional<std::string>& cursor);
// The oldest messages of `topic` that `subscription_name` may lease at
// `now`: never leased by it, or leased and neither acknowledged nor still
// under lease. The subscription is tested in the join, so deliveries of
// other subscriptions leave a message leasable.
SqlStatement select_topic_messages_leasable(SqlDialect dialect, const std::string& topic,
                                            const std::string& subscription_name, std::int64_t now,
                                            std::int64_t limit);

// Ids the retention purge picks: the oldest of a topic; those of a topic at
// or below a cursor floor; those expired at `now`. Each at most `limit`.
SqlStatement select_topic_message_ids_oldest(SqlDialect dialect, const std::string& topic, std::int64_t limit);
SqlStatement select_topic_message_ids_up_to(SqlDialect dialect, const std::string& topic, const std::string& floor,
                                            std::int64_t limit);
SqlStatement select_topic_message_ids_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit);
SqlStatement delete_topic_messages_by_ids(SqlDialect dialect, std::span<const std::string> ids);

}  // namespace drovek::sql
