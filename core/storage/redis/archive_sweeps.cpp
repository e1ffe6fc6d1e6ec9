/*
 * Sweeps finished jobs by age in two ways: one moves those still among the active jobs into the
 * archive, the other deletes completed ones from the archive. Both walk a status set page by page
 * with SSCAN, load the records of a page and keep those that finished before the cut-off. Moving
 * is decided again inside a script, job by job; deleting goes by the records as loaded.
 */
#include "core/storage/redis/archive_sweeps.hpp"

#include <string>
#include <vector>

#include "core/storage/redis/archive_delete.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

constexpr JobStatus kFinished[] = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};

// ARGV[2] the cut-off, then per job: id, status number. A job moves, as it
// stands, only while it is still under that status among the active jobs
// and its record still says it finished before the cut-off; how many moved.
const redis::Script kArchiveStrayScript = redis::job_script(R"lua(
local moved = 0
for i = 3, #ARGV, 2 do
  local id, n = ARGV[i], ARGV[i + 1]
  local json = redis.call('GET', K('job', id))
  if json and redis.call('SISMEMBER', K('jobs', 'status', n), id) == 1 then
    local rec = cjson.decode(json)
    local at = opt(rec.completed_at)
    if at and at < tonumber(ARGV[2]) then
      archive(id, rec, n, json, n, num(at))
      moved = moved + 1
    end
  end
end
return moved
)lua");

}  // namespace

// Runs one full scan per finished status, since each status has its own set. A failure part way
// returns the error without the count of jobs already moved.
Result<std::uint64_t> redis_archive_old_jobs(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t archived = 0;
  for (const JobStatus status : kFinished) {
    const std::string set = redis::status_set_key(backend, status);
    const std::string number = std::to_string(static_cast<std::int32_t>(status));
    std::string cursor = "0";
    do {
      DROVEK_TRY_ASSIGN(const auto reply, connection->command({"SSCAN", set, cursor, "COUNT", "500"}));
      if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != 2) {
        return CoreError::redis("unexpected reply type: expected a cursor and members");
      }
      DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(reply.elements[0]));
      DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply.elements[1]));
      DROVEK_TRY_ASSIGN(const auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Active, ids));
      std::vector<std::string> args{backend.prefix, std::to_string(cutoff)};
      for (const auto& job : jobs) {
        // This only spares the script jobs that cannot move; it checks each again, as one may
        // change between the load and the script. A job finished exactly at the cut-off stays.
        if (job && job->completed_at && *job->completed_at < cutoff) {
          args.push_back(job->id);
          args.push_back(number);
        }
      }
      // The prefix and cut-off are there from the start, so 2 arguments mean no job; three jobs
      // make 8.
      if (args.size() > 2) {
        DROVEK_TRY_ASSIGN(const auto moved, redis::run_script(*connection, kArchiveStrayScript, {}, args));
        DROVEK_TRY_ASSIGN(const std::int64_t count, redis::integer(moved));
        archived += static_cast<std::uint64_t>(count);
      }
      // Only a cursor of 0 ends the scan: SSCAN may return a page with few ids or none and still
      // have more to come.
      cursor = next.value_or("0");
    } while (cursor != "0");
  }
  return archived;
}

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
      // A result time-to-live is not looked at: a completed job under the cut-off goes even if its
      // own has not run out. One without a completion time stays.
      if (job && job->status == JobStatus::Complete && job->completed_at && *job->completed_at < cutoff) {
        expired.push_back(std::move(*job));
      }
    }
    DROVEK_TRY_ASSIGN(const std::uint64_t deleted,
                      redis::delete_archived_jobs(*connection, backend, expired, redis::ErrorHistory::Delete));
    // SSCAN may give an id twice; the count is of records really deleted, so a repeat adds
    // nothing.
    purged += deleted;
    cursor = next.value_or("0");
  } while (cursor != "0");
  return purged;
}

}  // namespace drovek
