#pragma once
// The log side of a publish: the message appended to its topic's log. The
// caller has decided that the topic keeps a log and what the expiry is.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Stores the message under a new UUID v7 id, created now, and returns it.
Result<TopicMessageRecord> append_topic_message(sql::ConnectionPool& pool, const std::string& topic, Bytes payload,
                                                std::optional<std::string> metadata, std::optional<std::string> notes,
                                                std::optional<std::int64_t> expires_at);

}  // namespace drovek::sql_ops
