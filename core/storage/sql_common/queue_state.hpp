#pragma once
// Which queues are paused: a row with `paused` true marks one.
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// queue_name of every paused queue, in the store's order.
SqlStatement select_queue_state_paused(SqlDialect dialect);

}  // namespace drovek::sql
