#pragma once
// Bringing dead letters back as new pending jobs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// The automatic retry's candidates, oldest first, without payloads: entries
// of `queues` failed at or before `cutoff` and retried fewer than
// `retry_ceiling` times, leaving out jobs shed by overload or a dropping
// rate limit, and jobs that cannot run again (set_aside_errors.hpp). An
// absent namespace selects only entries without one.
Result<std::vector<DeadJobEntry>> list_dead_for_auto_retry(sql::ConnectionPool& pool, std::int64_t cutoff,
                                                           std::int32_t retry_ceiling,
                                                           const std::optional<std::string>& namespace_,
                                                           const std::vector<std::string>& queues,
                                                           std::int64_t limit);

// Turns the entry into a new pending job due now and removes the entry, in
// one transaction; returns the new job's id, which is the entry's own. The
// job's metadata counts the retries ("__dlq_retry_count"), so its next
// death carries the count on. An entry missing, of another namespace, or
// taken by a concurrent retry is "job not found", and no job is left behind;
// one whose job cannot run again is refused and stays (reruns.hpp).
Result<std::string> retry_dead(sql::ConnectionPool& pool, const std::string& entry_id,
                               const std::optional<std::string>& namespace_);

}  // namespace drovek::sql_ops
