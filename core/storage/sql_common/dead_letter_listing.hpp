#pragma once
// The operator's view of the dead letters: the pages an operator reads
// (newest first), the removal of one entry within the queue's namespace and
// of every entry of a task. Read the listings with
// `dead_letter_from_listing_row` (dead_letter_retry.hpp).
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"
#include "core/storage/sql_common/keyset.hpp"

namespace drovek::sql {

// A namespace confines a listing to its entries; without one every
// namespace is listed.
SqlStatement select_dead_letter_page(SqlDialect dialect, std::int64_t limit, std::int64_t offset,
                                     const std::optional<std::string>& namespace_);
SqlStatement select_dead_letter_by_task(SqlDialect dialect, const std::string& task_name, std::int64_t limit,
                                        std::int64_t offset, const std::optional<std::string>& namespace_);
// Newest first by failed_at then id, after the cursor when one is given.
SqlStatement select_dead_letter_after(SqlDialect dialect, std::int64_t limit, const std::optional<PagePosition>& after,
                                      const std::optional<std::string>& namespace_);

// The entry, only within the namespace when one is given.
SqlStatement delete_dead_letter_in_namespace(SqlDialect dialect, const std::string& id,
                                             const std::optional<std::string>& namespace_);
// Every entry of the task, whatever its namespace.
SqlStatement delete_dead_letter_by_task(SqlDialect dialect, const std::string& task_name);

}  // namespace drovek::sql
