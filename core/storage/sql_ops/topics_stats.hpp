#pragma once
// Read-only views of topics: how far log subscriptions trail their logs, and
// the delivery jobs of every subscription. Several statements, no
// transaction: each sees the store as of its own start.
#include <vector>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/storage/topic_records.hpp"

namespace drovek::sql_ops {

// One entry per log subscription, paused ones included, in the database's
// order; expired messages not yet purged count.
Result<std::vector<TopicLogStats>> topic_log_stats(sql::ConnectionPool& pool);
// One entry per subscription of either mode, ordered by topic and name.
// Jobs of a subscription no longer registered are left out, and so are
// jobs already archived.
Result<std::vector<TopicBacklogStats>> topic_backlog_stats(sql::ConnectionPool& pool);

}  // namespace drovek::sql_ops
