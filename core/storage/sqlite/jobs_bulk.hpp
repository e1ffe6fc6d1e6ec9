#pragma once
// Finishing every Pending job that matches a rule: expired, of one task or
// of one queue. Each runs in batches of at most 500 jobs, one write
// transaction per batch, so claims and results get the write lock between
// batches; a failure reports only the error, and earlier batches stay done.
// These act on every namespace.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Pending jobs whose expiry lies before `now` end Cancelled with "expired",
// stamped `now`. The count finished.
Result<std::uint64_t> sqlite_expire_pending_jobs(const SqliteBackend& backend, std::int64_t now);
// Pending jobs of the task end Cancelled with "revoked"; running ones are
// left alone.
Result<std::uint64_t> sqlite_revoke_task(const SqliteBackend& backend, const std::string& task_name);
// Pending jobs of the queue end Cancelled with "purged".
Result<std::uint64_t> sqlite_purge_queue(const SqliteBackend& backend, const std::string& queue);

}  // namespace drovek
