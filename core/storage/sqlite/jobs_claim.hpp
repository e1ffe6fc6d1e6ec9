#pragma once
// Taking due jobs out of an SQLite queue: Pending to Running, queue by queue
// in the caller's order, highest priority first, then oldest first (or
// newest first for a last-in-first-out queue).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Queue name to whether it dispatches newest first; missing means oldest first.
using LifoMarks = std::unordered_map<std::string, bool>;

Result<std::optional<Job>> sqlite_claim_next(const SqliteBackend& backend, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_,
                                             const LifoMarks& lifo);
// Up to `limit` jobs in claim order. When a later queue fails, the jobs
// already claimed (and committed) are still returned, the error logged:
// dropping them would leave them Running with nobody to run them.
Result<std::vector<Job>> sqlite_claim_batch(const SqliteBackend& backend, const std::vector<std::string>& queues,
                                            std::int64_t now, const std::optional<std::string>& namespace_,
                                            std::uint64_t limit, const LifoMarks& lifo);
// Puts a claimed job back to Pending, due at `scheduled_at`, whatever its
// status: the undo of a claim the caller could not dispatch.
Status sqlite_unclaim_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at);

}  // namespace drovek
