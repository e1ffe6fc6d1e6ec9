#include "core/storage/redis/archive_sweeps.hpp"

#include "core/storage/redis/archive_delete.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

Result<std::uint64_t> redis_purge_completed(const RedisBackend& backend, std::int64_t cutoff) {
  const std::string completed = redis::archived_status_set_key(backend, JobStatus::Complete);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t purged = 0;
  std::string cursor = "0";
  do {
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"SSCAN", completed, cursor, "COUNT", "500"}));
    if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a cursor and members");
    }
    DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(reply.elements[0]));
    DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply.elements[1]));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
    std::vector<Job> expired;
    for (auto& job : jobs) {
      if (job && job->status == JobStatus::Complete && job->completed_at && *job->completed_at < cutoff) {
        expired.push_back(std::move(*job));
      }
    }
    DROVEK_TRY_ASSIGN(const std::uint64_t deleted,
                      redis::delete_archived_jobs(*connection, backend, expired, redis::ErrorHistory::Delete));
    purged += deleted;
    cursor = next.value_or("0");
  } while (cursor != "0");
  return purged;
}

}  // namespace drovek
