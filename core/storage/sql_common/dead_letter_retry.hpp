#pragma once
// Dead letters on their way back into the queue: the candidates of the
// automatic retry, the full entry a retry copies, and the entry's removal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// The listing columns: every entry column but the payload, in entry order.
// Entries of the given queues (none: no entry), retried fewer than
// `retry_ceiling` times, failed at or before `cutoff`, of exactly the
// namespace (an absent namespace matches only entries without one); oldest
// first. Entries whose error marks them as shed ("codel:", "rate_limit:")
// are left out.
SqlStatement select_dead_for_auto_retry(SqlDialect dialect, std::int64_t cutoff, std::int32_t retry_ceiling,
                                        const std::optional<std::string>& namespace_,
                                        const std::vector<std::string>& queues, std::int64_t limit);
// The sixteen entry columns, payload included, of one entry.
SqlStatement select_dead_letter_by_id(SqlDialect dialect, const std::string& id);
SqlStatement delete_dead_letter_by_id(SqlDialect dialect, const std::string& id);

}  // namespace drovek::sql
