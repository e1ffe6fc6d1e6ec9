#pragma once
// Finishing every Pending job that matches a rule: expired, of one task or
// of one queue. Each runs in batches of at most 500 jobs, one write
// transaction per batch, so claims and results get the write lock between
// batches; a failure reports only the error, and earlier batches stay done.
// A job moves only while it is still Pending, so one a worker claims as the
// batch is chosen runs on and is neither counted nor cascaded; the jobs
// that do move cancel what waits on them. These act on every namespace.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Pending jobs whose expiry lies before `now` end Cancelled with "expired",
// stamped `now`. The count cancelled.
Result<std::uint64_t> expire_pending_jobs(sql::ConnectionPool& pool, std::int64_t now,
                                          const std::optional<std::string>& namespace_);
// Pending jobs of the task end Cancelled with "revoked"; running ones are
// left alone.
Result<std::uint64_t> revoke_task(sql::ConnectionPool& pool, const std::string& task_name);
// Pending jobs of the queue end Cancelled with "purged".
Result<std::uint64_t> purge_queue(sql::ConnectionPool& pool, const std::string& queue);

}  // namespace drovek::sql_ops
