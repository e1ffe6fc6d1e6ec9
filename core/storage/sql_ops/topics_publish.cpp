/*
 * Appends one message to a topic's log with a single insert, filling in the id and creation time
 * here so that the caller gets back the same record that was stored.
 */
#include "core/storage/sql_ops/topics_publish.hpp"

#include "core/storage/sql_common/topic_messages.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek::sql_ops {

Result<TopicMessageRecord> append_topic_message(sql::ConnectionPool& pool, const std::string& topic, Bytes payload,
                                                std::optional<std::string> metadata, std::optional<std::string> notes,
                                                std::optional<std::int64_t> expires_at) {
  // A UUID v7 begins with its creation time in milliseconds, so ids made later generally sort
  // after earlier ones.
  TopicMessageRecord message{uuid_v7(),        topic,    std::move(payload), std::move(metadata),
                             std::move(notes), now_ms(), expires_at};
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::insert_topic_messages(d, message); }));
  return message;
}

}  // namespace drovek::sql_ops
