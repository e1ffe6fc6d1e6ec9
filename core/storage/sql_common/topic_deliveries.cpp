/*
 * Builds the statements that move a delivery row through its life. The lease upsert creates or
 * retakes the row, nack makes it free for the next lease, and ack closes it for good, because the
 * lease, ack and nack conditions all require acked to be false. The changed-row count therefore
 * tells a caller whether its step took effect.
 */
#include "core/storage/sql_common/topic_deliveries.hpp"

#include <vector>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {

namespace d = schema::topic_deliveries;

// Matches at most the one row of this key, and none once it is acknowledged, so a repeated ack or
// a nack after an ack changes nothing.
Condition unacked_delivery(const std::string& topic, const std::string& subscription_name,
                           const std::string& message_id) {
  return eq(d::topic, topic) && eq(d::subscription_name, subscription_name) && eq(d::message_id, message_id) &&
         eq(d::acked, false);
}

std::vector<Param> params_of(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

SqlStatement upsert_topic_deliveries_lease(SqlDialect dialect, const std::string& topic,
                                           const std::string& subscription_name, const std::string& message_id,
                                           std::int64_t now, std::int64_t lease_expires_at) {
  // The last condition guards the update of an existing row. Leased at 1000 until 31000, a message
  // asked for again at 20000 stays as it is, since 31000 <= 20000 is false; at 31000 it is taken
  // and attempts goes from 1 to 2.
  return Insert(d::table)
      .row(InsertRow()
               .set(d::topic, topic)
               .set(d::subscription_name, subscription_name)
               .set(d::message_id, message_id)
               .set(d::acked, false)
               .set(d::attempts, std::int32_t{1})
               .set(d::lease_expires_at, lease_expires_at)
               .set(d::delivered_at, now))
      .on_conflict_do_update({d::topic, d::subscription_name, d::message_id},
                             {schema::assign(d::acked, false), schema::assign_increment(d::attempts, 1),
                              schema::assign(d::lease_expires_at, lease_expires_at),
                              schema::assign(d::delivered_at, now)},
                             eq(d::acked, false) && le(d::lease_expires_at, now))
      .render(dialect);
}

SqlStatement update_topic_deliveries_ack(SqlDialect dialect, const std::string& topic,
                                         const std::string& subscription_name, const std::string& message_id) {
  return *Update(d::table)
              .set(schema::assign(d::acked, true))
              .where(unacked_delivery(topic, subscription_name, message_id))
              .render(dialect);
}

SqlStatement update_topic_deliveries_nack(SqlDialect dialect, const std::string& topic,
                                          const std::string& subscription_name, const std::string& message_id) {
  // Zero is at or below any current time, so the lease upsert can take the row at once. Attempts
  // is left alone, so the next lease still counts on from it.
  return *Update(d::table)
              .set(schema::assign(d::lease_expires_at, std::int64_t{0}))
              .where(unacked_delivery(topic, subscription_name, message_id))
              .render(dialect);
}

SqlStatement count_topic_deliveries_acked_by_message(SqlDialect dialect, const std::string& topic,
                                                     std::span<const std::string> message_ids) {
  // Each subscription has its own row for a message, so the count is the number of subscriptions
  // that acknowledged it: two of three gives 2.
  return Select(d::table)
      .column(d::message_id)
      .count_all()
      .where(eq(d::topic, topic))
      .where(in_list(d::message_id, params_of(message_ids)))
      .where(eq(d::acked, true))
      .group_by(d::message_id)
      .render(dialect);
}

SqlStatement select_topic_deliveries_subscriptions(SqlDialect dialect) {
  return Select(d::table).distinct().column(d::topic).column(d::subscription_name).render(dialect);
}

// Filters by message id alone, so the rows of every subscription go, acknowledged or not.
SqlStatement delete_topic_deliveries_by_message_ids(SqlDialect dialect, std::span<const std::string> message_ids) {
  return Delete(d::table).where(in_list(d::message_id, params_of(message_ids))).render(dialect);
}

}  // namespace drovek::sql
