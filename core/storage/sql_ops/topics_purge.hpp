#pragma once
// The retention purge of topic messages, run by maintenance.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Deletes, with their deliveries, at most `max_rows` messages: those expired
// at `now`; those every log subscription of their topic has passed with its
// cursor (a subscription without a cursor keeps the whole topic); and the
// oldest ones every leasing subscription of their topic has acknowledged,
// when each log subscription of the topic leases. A topic's retention
// reaches here only as its messages' expiry. One transaction, so no
// delivery outlives its message. The number of messages deleted; 0 without
// a statement when `max_rows` is below 1.
Result<std::uint64_t> purge_topic_messages(sql::ConnectionPool& pool, std::int64_t now, std::int64_t max_rows);

}  // namespace drovek::sql_ops
