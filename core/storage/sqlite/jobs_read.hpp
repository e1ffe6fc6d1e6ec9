#pragma once
// Reading jobs back: one by id (live first, then the archive) and the
// status counts of a queue.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

struct QueueStats {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t dead = 0;
  std::int64_t cancelled = 0;

  bool operator==(const QueueStats&) const = default;
};

// With a namespace, a job of another namespace (or of none) is absent.
Result<std::optional<Job>> sqlite_get_job(const SqliteBackend& backend, const std::string& job_id,
                                          const std::optional<std::string>& namespace_);
Result<QueueStats> sqlite_stats_by_queue(const SqliteBackend& backend, const std::string& queue,
                                         const std::optional<std::string>& namespace_);
// Running jobs of the task; without a namespace, of every namespace.
Result<std::int64_t> sqlite_count_running_by_task(const SqliteBackend& backend, const std::string& task_name,
                                                  const std::optional<std::string>& namespace_);

}  // namespace drovek
