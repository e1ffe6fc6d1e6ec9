#pragma once
// The dead side of a subscription's backlog; its live side is counted over
// `jobs` with the other job counts (jobs_count.hpp).
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// (topic, subscription_name, count) of the dead letters that came from a
// delivery.
SqlStatement count_dead_letter_by_subscription(SqlDialect dialect);

}  // namespace drovek::sql
