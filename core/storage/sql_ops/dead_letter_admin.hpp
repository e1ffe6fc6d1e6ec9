#pragma once
// The operator's handling of dead letters: reading them page by page and
// removing them one at a time or a task's worth at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Newest first, without payloads; a namespace confines the page to its
// entries, none lists every namespace.
Result<std::vector<DeadJobEntry>> list_dead_letters(sql::ConnectionPool& pool, std::int64_t limit, std::int64_t offset,
                                                    const std::optional<std::string>& namespace_);
Result<std::vector<DeadJobEntry>> list_dead_letters_by_task(sql::ConnectionPool& pool, const std::string& task_name,
                                                            std::int64_t limit, std::int64_t offset,
                                                            const std::optional<std::string>& namespace_);
Result<std::vector<DeadJobEntry>> list_dead_letters_after(sql::ConnectionPool& pool, std::int64_t limit,
                                                          const std::optional<PagePosition>& after,
                                                          const std::optional<std::string>& namespace_);

// Whether the entry existed (within the namespace, when one is given).
Result<bool> delete_dead(sql::ConnectionPool& pool, const std::string& entry_id,
                         const std::optional<std::string>& namespace_);
// Every entry of the task, in every namespace; how many went.
Result<std::uint64_t> purge_dead_by_task(sql::ConnectionPool& pool, const std::string& task_name);

}  // namespace drovek::sql_ops
