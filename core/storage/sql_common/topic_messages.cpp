/*
 * Builds the statements for a topic's message log: append, read, count, and pick ids to delete. Id
 * order serves as log order, so a cursor is simply the last id a reader has passed. Subscriptions
 * read either behind such a cursor or through leases, where the state in topic_deliveries decides
 * which messages are open. Deletion takes two steps: one of the id selects picks a batch, then
 * delete_topic_messages_by_ids removes it.
 */
#include "core/storage/sql_common/topic_messages.hpp"

#include <vector>

#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace m = schema::topic_messages;
namespace d = schema::topic_deliveries;

// The comparison is strict, so the message at the cursor is not read again; without a cursor the
// whole topic matches. The read and the count share this condition and so agree on what is left.
Composed after_cursor(const std::string& topic, const std::optional<std::string>& cursor) {
  Composed condition(eq(m::topic, topic));
  if (cursor) condition.add(gt(m::id, *cursor));
  return condition;
}

}  // namespace

SqlStatement insert_topic_messages(SqlDialect dialect, const TopicMessageRecord& message) {
  return Insert(m::table)
      .row(InsertRow()
               .set(m::id, message.id)
               .set(m::topic, message.topic)
               .set(m::payload, message.payload)
               .set_optional(m::metadata, schema::opt(message.metadata))
               .set_optional(m::notes, schema::opt(message.notes))
               .set(m::created_at, message.created_at)
               .set_optional(m::expires_at, schema::opt(message.expires_at)))
      .render(dialect);
}

SqlStatement select_topic_messages_after_cursor(SqlDialect dialect, const std::string& topic,
                                                const std::optional<std::string>& cursor, std::int64_t limit) {
  return Select(m::table)
      .columns(m::columns)
      .where(after_cursor(topic, cursor))
      .order_by(asc(m::id))
      .limit(limit)
      .render(dialect);
}

SqlStatement count_topic_messages_after_cursor(SqlDialect dialect, const std::string& topic,
                                               const std::optional<std::string>& cursor) {
  // Aggregates without GROUP BY give one row even when nothing matches: a count of 0 and a NULL
  // minimum.
  return Select(m::table).count_all().min(m::created_at).where(after_cursor(topic, cursor)).limit(1).render(dialect);
}

SqlStatement select_topic_messages_leasable(SqlDialect dialect, const std::string& topic,
                                            const std::string& subscription_name, std::int64_t now,
                                            std::int64_t limit) {
  // The subscription is tested in the join, not in WHERE, where it would drop messages that have
  // no delivery row yet.
  const Condition delivery_of_message = eq_column(d::topic, m::topic) && eq(d::subscription_name, subscription_name) &&
                                        eq_column(d::message_id, m::id);
  // A NULL message_id after the outer join means this subscription never leased the message. The
  // second part mirrors the guard in upsert_topic_deliveries_lease. This select takes no lock, so
  // the upsert decides who gets a message that two leasers picked.
  const Condition available = is_null(d::message_id) || (eq(d::acked, false) && le(d::lease_expires_at, now));
  return Select(m::table)
      .columns(m::columns)
      .left_join(d::table, delivery_of_message)
      .where(eq(m::topic, topic))
      .where(available)
      .order_by(asc(m::id))
      .limit(limit)
      .render(dialect);
}

SqlStatement select_topic_message_ids_oldest(SqlDialect dialect, const std::string& topic, std::int64_t limit) {
  return Select(m::table).column(m::id).where(eq(m::topic, topic)).order_by(asc(m::id)).limit(limit).render(dialect);
}

SqlStatement select_topic_message_ids_up_to(SqlDialect dialect, const std::string& topic, const std::string& floor,
                                            std::int64_t limit) {
  // The floor itself is included, matching the strict cursor: a reader whose cursor is at the
  // floor has passed that message. Without an order the limit may pick any of the matches.
  return Select(m::table)
      .column(m::id)
      .where(eq(m::topic, topic))
      .where(le(m::id, floor))
      .limit(limit)
      .render(dialect);
}

SqlStatement select_topic_message_ids_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit) {
  // A message expires at the exact instant, so expires_at 5000 matches when now is 5000. One
  // without an expiry is never picked here.
  return Select(m::table)
      .column(m::id)
      .where(is_not_null(m::expires_at))
      .where(le(m::expires_at, now))
      .limit(limit)
      .render(dialect);
}

SqlStatement delete_topic_messages_by_ids(SqlDialect dialect, std::span<const std::string> ids) {
  return Delete(m::table).where(in_list(m::id, std::vector<Param>(ids.begin(), ids.end()))).render(dialect);
}

}  // namespace drovek::sql
