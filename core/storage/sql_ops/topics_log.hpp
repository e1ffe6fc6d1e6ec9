#pragma once
// Consuming a topic's log through a log subscription: by cursor (read what
// follows it, then move it forward) or by leases (take messages for a
// visibility window, then acknowledge or reject each). A name that is not a
// log subscription of the topic reads and leases nothing and changes
// nothing; a limit below 1 gives an empty list without a statement.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// The messages after the subscription's cursor, oldest first; the cursor
// stays where it is.
Result<std::vector<TopicMessageRecord>> read_topic_messages(sql::ConnectionPool& pool, const std::string& topic,
                                                            const std::string& subscription_name,
                                                            std::int64_t limit);
// Moves the cursor to `cursor` when that lies past it: whether it moved.
Result<bool> ack_topic_cursor(sql::ConnectionPool& pool, const std::string& topic,
                              const std::string& subscription_name, const std::string& cursor);
// Leases up to `limit` of the oldest available messages until now +
// `visibility_ms` (saturating), in one transaction that excludes every
// other leaser of the store: two leasers never both receive a message.
Result<std::vector<TopicMessageRecord>> lease_topic_messages(sql::ConnectionPool& pool, const std::string& topic,
                                                             const std::string& subscription_name,
                                                             std::int64_t limit, std::int64_t visibility_ms,
                                                             std::int64_t now);
// Acknowledges a delivery not yet acknowledged, its lease running or not.
Result<bool> ack_message(sql::ConnectionPool& pool, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id);
// Makes an unacknowledged delivery available at once.
Result<bool> nack_message(sql::ConnectionPool& pool, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id);

}  // namespace drovek::sql_ops
