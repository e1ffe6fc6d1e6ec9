#pragma once
// Dead letters on their way back into the queue: the candidates of the
// automatic retry, the full entry a retry copies, and the entry's removal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <array>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace dead_letter_fields {
namespace d = schema::dead_letter;
// The listing columns: every entry column but the payload, in entry order.
inline constexpr std::array kListingColumns{d::id,          d::original_job_id, d::queue,       d::task_name,
                                            d::error,       d::retry_count,     d::failed_at,   d::metadata,
                                            d::notes,       d::priority,        d::max_retries, d::timeout_ms,
                                            d::result_ttl_ms, d::namespace_,    d::dlq_retry_count};
inline constexpr std::array kEntryColumns{d::id,          d::original_job_id, d::queue,       d::task_name,
                                          d::payload,     d::error,           d::retry_count, d::failed_at,
                                          d::metadata,    d::notes,           d::priority,    d::max_retries,
                                          d::timeout_ms,  d::result_ttl_ms,   d::namespace_,  d::dlq_retry_count};
inline constexpr FieldBinding<DeadJobEntry> kBindings[] = {
    bind_field<&DeadJobEntry::id>(d::id),
    bind_field<&DeadJobEntry::original_job_id>(d::original_job_id),
    bind_field<&DeadJobEntry::queue>(d::queue),
    bind_field<&DeadJobEntry::task_name>(d::task_name),
    bind_field<&DeadJobEntry::payload>(d::payload),
    bind_field<&DeadJobEntry::error>(d::error),
    bind_field<&DeadJobEntry::retry_count>(d::retry_count),
    bind_field<&DeadJobEntry::failed_at>(d::failed_at),
    bind_field<&DeadJobEntry::metadata>(d::metadata),
    bind_field<&DeadJobEntry::notes>(d::notes),
    bind_field<&DeadJobEntry::priority>(d::priority),
    bind_field<&DeadJobEntry::max_retries>(d::max_retries),
    bind_field<&DeadJobEntry::timeout_ms>(d::timeout_ms),
    bind_field<&DeadJobEntry::result_ttl_ms>(d::result_ttl_ms),
    bind_field<&DeadJobEntry::namespace_>(d::namespace_),
    bind_field<&DeadJobEntry::dlq_retry_count>(d::dlq_retry_count),
};
}  // namespace dead_letter_fields

// A listed entry has an empty payload.
inline constexpr auto dead_letter_from_listing_row =
    row_reader(dead_letter_fields::kListingColumns, dead_letter_fields::kBindings);
inline constexpr auto dead_letter_from_row = row_reader(dead_letter_fields::kEntryColumns, dead_letter_fields::kBindings);

// The listing columns. Entries of the given queues (none: no entry), retried fewer than
// `retry_ceiling` times, failed at or before `cutoff`, of exactly the
// namespace (an absent namespace matches only entries without one); oldest
// first. Entries whose error marks them as shed ("codel:", "rate_limit:"),
// or their job as one that cannot run again (set_aside_errors.hpp), are
// left out.
SqlStatement select_dead_for_auto_retry(SqlDialect dialect, std::int64_t cutoff, std::int32_t retry_ceiling,
                                        const std::optional<std::string>& namespace_,
                                        const std::vector<std::string>& queues, std::int64_t limit);
// The sixteen entry columns, payload included, of one entry.
SqlStatement select_dead_letter_by_id(SqlDialect dialect, const std::string& id);
SqlStatement delete_dead_letter_by_id(SqlDialect dialect, const std::string& id);

}  // namespace drovek::sql
