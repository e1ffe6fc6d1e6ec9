/*
 * Serves the two ways of consuming a topic's log, which keep their progress in different places.
 * Cursor reading has one position on the subscription: read_topic_messages looks it up and fetches
 * what follows, and since reading leaves it alone, a second read without ack_topic_cursor starts
 * at the same place. Leasing has a delivery row per message: lease_topic_messages writes it, and
 * ack_message or nack_message updates it later. The cursor, ack and nack updates turn their count
 * of changed rows into the bool they return.
 */
#include "core/storage/sql_ops/topics_log.hpp"

#include <optional>

#include "core/storage/sql_common/topic_deliveries.hpp"
#include "core/storage/sql_common/topic_messages.hpp"
#include "core/storage/sql_common/topic_subscriptions.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

Result<std::vector<TopicMessageRecord>> read_topic_messages(sql::ConnectionPool& pool, const std::string& topic,
                                                            const std::string& subscription_name,
                                                            std::int64_t limit) {
  // Stops zero and negative limits before a connection is taken. SQLite reads a negative LIMIT as
  // no limit at all, and PostgreSQL rejects it.
  if (limit < 1) return std::vector<TopicMessageRecord>{};
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // No row: not a log subscription. A row with NULL: nothing acknowledged
  // yet, so the read starts at the topic's first message.
  DROVEK_TRY_ASSIGN(const auto cursor, connection->query_one<std::optional<std::string>>(
                                           sql::select_topic_subscriptions_log_cursor(connection->dialect(), topic,
                                                                                      subscription_name),
                                           [](const sql::Row& row) { return row.opt_text(0); }));
  // Tests the outer optional, that is whether a row was found. The inner one may still be empty
  // and is passed on below as it is.
  if (!cursor) return std::vector<TopicMessageRecord>{};
  return connection->query_all<TopicMessageRecord>(
      sql::select_topic_messages_after_cursor(connection->dialect(), topic, *cursor, limit),
      sql::topic_message_from_row);
}

// False covers both an unknown subscription and a cursor that is not past the stored one; the
// caller cannot tell them apart. Repeating an acknowledgement is therefore harmless and returns
// false.
Result<bool> ack_topic_cursor(sql::ConnectionPool& pool, const std::string& topic,
                              const std::string& subscription_name, const std::string& cursor) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_topic_subscriptions_cursor(d, topic, subscription_name, cursor);
                    }));
  return changed > 0;
}

Result<std::vector<TopicMessageRecord>> lease_topic_messages(sql::ConnectionPool& pool, const std::string& topic,
                                                             const std::string& subscription_name,
                                                             std::int64_t limit, std::int64_t visibility_ms,
                                                             std::int64_t now) {
  using Messages = std::vector<TopicMessageRecord>;
  if (limit < 1) return Messages{};
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY_ASSIGN(const auto subscribed,
                    connection->query_one<bool>(
                        sql::select_topic_subscriptions_log_exists(dialect, topic, subscription_name),
                        [](const sql::Row&) { return true; }));
  // Decided before the transaction begins, so a name that is no log subscription never opens a
  // write transaction.
  if (!subscribed) return Messages{};
  // With now 1000 and a visibility of 30000 the lease ends at 31000. A huge visibility stops at
  // the largest value instead of wrapping into the past, where the lease would already have
  // expired.
  const std::int64_t lease_expires_at = sat_add(now, visibility_ms);
  // A write transaction from its first statement: on SQLite no other leaser
  // can read the same candidates in between, and none fails on upgrading its
  // read lock. On PostgreSQL a concurrent leaser may pick the same
  // candidates; its upsert then waits for this one and changes no row,
  // and only the messages whose row changed are handed out.
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<Messages> {
    DROVEK_TRY_ASSIGN(Messages candidates,
                      connection->query_all<TopicMessageRecord>(
                          sql::select_topic_messages_leasable(dialect, topic, subscription_name, now, limit),
                          sql::topic_message_from_row));
    Messages leased;
    for (TopicMessageRecord& message : candidates) {
      DROVEK_TRY_ASSIGN(const std::int64_t changed,
                        connection->execute(sql::upsert_topic_deliveries_lease(
                            dialect, topic, subscription_name, message.id, now, lease_expires_at)));
      // If a, b and c are candidates and another leaser got b first, the upsert for b changes 0
      // rows and the caller receives a and c. A result shorter than the limit thus does not prove
      // that the log is drained.
      if (changed > 0) leased.push_back(std::move(message));
    }
    return leased;
  });
}

// Finds the delivery by topic, subscription and message id, with no mention of who leased it. A
// second call for the same delivery returns false.
Result<bool> ack_message(sql::ConnectionPool& pool, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_topic_deliveries_ack(d, topic, subscription_name, message_id);
                    }));
  return changed > 0;
}

Result<bool> nack_message(sql::ConnectionPool& pool, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_topic_deliveries_nack(d, topic, subscription_name, message_id);
                    }));
  return changed > 0;
}

}  // namespace drovek::sql_ops
