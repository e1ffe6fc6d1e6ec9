#pragma once
// Which queues are paused: a row with `paused` true marks one. Resuming
// deletes the row, so a queue without one is running.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// queue_name of every paused queue, in the store's order.
SqlStatement select_queue_state_paused(SqlDialect dialect);
// Marks the queue paused since `now`: a second pause keeps the one row and
// moves its paused_at. REPLACE INTO on SQLite, an upsert on PostgreSQL.
SqlStatement upsert_queue_state_paused(SqlDialect dialect, const std::string& queue_name, std::int64_t now);
// The queue's row, whatever it holds.
SqlStatement delete_queue_state_by_name(SqlDialect dialect, const std::string& queue_name);

}  // namespace drovek::sql
