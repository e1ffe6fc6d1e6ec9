#include "core/storage/redis/job_listings.hpp"

#include <algorithm>
#include <limits>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/score_page.hpp"

namespace drovek {

namespace {

constexpr std::int64_t kBatch = 500;
// The largest index set a page reads whole, unless the page needs more.
constexpr std::int64_t kWholeSetMost = 2'000;
// How far a finished job's archive time may lag its creation on another
// host's clock.
constexpr std::int64_t kClockSlackMs = 60'000;

bool is_active(JobStatus status) { return status == JobStatus::Pending || status == JobStatus::Running; }

bool contains(const std::optional<std::string>& field, const std::optional<std::string>& text) {
  return !text || (field && field->find(*text) != std::string::npos);
}

bool passes(const Job& job, const JobFilter& filter, const std::optional<PagePosition>& after) {
  if (filter.status && job.status != *filter.status) return false;
  if (filter.queue && job.queue != *filter.queue) return false;
  if (filter.task_name && job.task_name != *filter.task_name) return false;
  if (filter.namespace_ && job.namespace_ != filter.namespace_) return false;
  if (!contains(job.metadata, filter.metadata_like) || !contains(job.error, filter.error_like)) return false;
  if (filter.created_after && job.created_at < *filter.created_after) return false;
  if (filter.created_before && job.created_at > *filter.created_before) return false;
  if (after && (job.created_at > after->sort_key || (job.created_at == after->sort_key && job.id >= after->id))) {
    return false;
  }
  return true;
}

struct Listed {
  Job job;
  bool archived;
  std::int64_t archived_at;  // its archived:all score; 0 for an active job
};

// The jobs read so far that pass, and how many the page needs.
struct Gathered {
  const JobFilter& filter;
  const std::optional<PagePosition>& after;
  std::int64_t needed;
  std::vector<Listed> jobs;

  void offer(std::optional<Job>& job, bool archived, std::int64_t archived_at) {
    if (job && passes(*job, filter, after)) jobs.push_back({redis::listed(std::move(*job)), archived, archived_at});
  }
  // The creation instant the page reaches down to, once enough jobs are in;
  // none before that. Costs a pass over what is gathered.
  std::optional<std::int64_t> floor() const {
    if (static_cast<std::int64_t>(jobs.size()) < needed) return std::nullopt;
    std::vector<std::int64_t> created;
    created.reserve(jobs.size());
    for (const Listed& listed : jobs) created.push_back(listed.job.created_at);
    const auto nth = created.begin() + (needed - 1);
    std::nth_element(created.begin(), nth, created.end(), std::greater<>());
    return *nth;
  }
};

// Every record the intersection of `sets` names, loaded a batch at a time.
Status gather_members(redis::Connection& connection, const RedisBackend& backend, redis::Command sinter,
                      redis::RecordPlace place, Gathered& gathered) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command(sinter));
  DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
  for (std::size_t start = 0; start < ids.size(); start += kBatch) {
    const std::size_t end = std::min(ids.size(), start + kBatch);
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(end));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(connection, backend, place, batch));
    std::vector<std::int64_t> archived_at(batch.size(), 0);
    if (place == redis::RecordPlace::Archived) {
      redis::Command scores{"ZMSCORE", redis_key(backend, {"archived", "all"})};
      scores.insert(scores.end(), batch.begin(), batch.end());
      DROVEK_TRY_ASSIGN(const auto reply, connection.command(scores));
      if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != batch.size()) {
        return CoreError::redis("unexpected reply type: expected one score per id");
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        DROVEK_TRY_ASSIGN(const auto score, redis::optional_text(reply.elements[i]));
        if (score) archived_at[i] = redis::score_position(*score);
      }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      gathered.offer(jobs[i], place == redis::RecordPlace::Archived, archived_at[i]);
    }
  }
  return {};
}

// The active jobs in creation order (jobs:all is scored by -created_at),
// from the position on, until the page's last instant is passed or, with a
// creation bound, the bound: a search of the jobs made since an instant
// reads those, not every job. Runs before anything else is gathered.
Status gather_active_in_order(redis::Connection& connection, const RedisBackend& backend, Gathered& gathered) {
  const std::string index = redis_key(backend, {"jobs", "all"});
  const std::string from = gathered.after ? std::to_string(-gathered.after->sort_key) : "-inf";
  const std::optional<std::int64_t>& since = gathered.filter.created_after;
  const bool bounded = since && *since > std::numeric_limits<std::int64_t>::min();
  const std::string to = bounded ? std::to_string(-*since) : "+inf";
  for (std::int64_t offset = 0;; offset += kBatch) {
    DROVEK_TRY_ASSIGN(const auto reply, connection.command({"ZRANGEBYSCORE", index, from, to, "LIMIT",
                                                            std::to_string(offset), std::to_string(kBatch)}));
    DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(connection, backend, redis::RecordPlace::Active, ids));
    for (auto& job : jobs) {
      // The walk runs newest first, so the page's floor is the creation of
      // the last job it needs; those created at that instant may still
      // belong on the page.
      const auto have = static_cast<std::int64_t>(gathered.jobs.size());
      if (job && have >= gathered.needed &&
          job->created_at < gathered.jobs[static_cast<std::size_t>(gathered.needed - 1)].job.created_at) {
        return {};
      }
      gathered.offer(job, false, 0);
    }
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return {};
  }
}

// The archived jobs, newest archived first, until the archive reaches back
// past the page's last creation instant, or past the creation bound: a job
// is archived after it was made.
Status gather_archived_in_order(redis::Connection& connection, const RedisBackend& backend, Gathered& gathered) {
  const std::string index = redis_key(backend, {"archived", "all"});
  const std::optional<std::int64_t>& since = gathered.filter.created_after;
  const bool bounded = since && *since > std::numeric_limits<std::int64_t>::min() + kClockSlackMs;
  const std::string until = bounded ? std::to_string(*since - kClockSlackMs) : "-inf";
  for (std::int64_t offset = 0;; offset += kBatch) {
    DROVEK_TRY_ASSIGN(const auto reply, connection.command({"ZREVRANGEBYSCORE", index, "+inf", until, "WITHSCORES",
                                                            "LIMIT", std::to_string(offset), std::to_string(kBatch)}));
    DROVEK_TRY_ASSIGN(const auto pairs, redis::texts(reply));
    std::vector<std::string> ids;
    std::vector<std::int64_t> archived_at;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      ids.push_back(pairs[i]);
      archived_at.push_back(redis::score_position(pairs[i + 1]));
      oldest = std::min(oldest, archived_at.back());
    }
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(connection, backend, redis::RecordPlace::Archived, ids));
    for (std::size_t i = 0; i < jobs.size(); ++i) gathered.offer(jobs[i], true, archived_at[i]);
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return {};
    const auto floor = gathered.floor();
    if (floor && oldest < *floor - kClockSlackMs) return {};
  }
}

// Whether the SINTER names sets whose intersection is small enough to read
// whole: past that, the walk in order, which stops at the page's floor,
// reads less.
Result<bool> read_whole(redis::Connection& connection, const redis::Command& sinter, std::int64_t needed) {
  if (sinter.size() < 2) return false;
  const std::int64_t most = std::max(kWholeSetMost, needed);
  redis::Command count{"SINTERCARD", std::to_string(sinter.size() - 1)};
  count.insert(count.end(), sinter.begin() + 1, sinter.end());
  count.push_back("LIMIT");
  count.push_back(std::to_string(most + 1));
  DROVEK_TRY_ASSIGN(const auto reply, connection.command(count));
  DROVEK_TRY_ASSIGN(const std::int64_t size, redis::integer(reply));
  return size <= most;
}

Result<std::vector<Listed>> gather(const RedisBackend& backend, const JobFilter& filter,
                                   const std::optional<PagePosition>& after, std::int64_t needed) {
  Gathered gathered{filter, after, needed, {}};
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const bool active = !filter.status || is_active(*filter.status);
  const bool archived = !filter.status || !is_active(*filter.status);
  if (active) {
    redis::Command sinter{"SINTER"};
    if (filter.status) sinter.push_back(redis::status_set_key(backend, *filter.status));
    if (filter.queue) sinter.push_back(redis::by_queue_key(backend, *filter.queue));
    if (filter.task_name) sinter.push_back(redis::by_task_key(backend, *filter.task_name));
    DROVEK_TRY_ASSIGN(const bool whole, read_whole(*connection, sinter, needed));
    if (whole) {
      DROVEK_TRY(gather_members(*connection, backend, std::move(sinter), redis::RecordPlace::Active, gathered));
    } else {
      DROVEK_TRY(gather_active_in_order(*connection, backend, gathered));
    }
  }
  if (archived) {
    redis::Command sinter{"SINTER"};
    if (filter.status) sinter.push_back(redis::archived_status_set_key(backend, *filter.status));
    if (filter.queue) sinter.push_back(redis::archived_by_queue_key(backend, *filter.queue));
    DROVEK_TRY_ASSIGN(const bool whole, read_whole(*connection, sinter, needed));
    if (whole) {
      DROVEK_TRY(gather_members(*connection, backend, std::move(sinter), redis::RecordPlace::Archived, gathered));
    } else {
      DROVEK_TRY(gather_archived_in_order(*connection, backend, gathered));
    }
  }
  return std::move(gathered.jobs);
}

std::vector<Job> cut(std::vector<Listed> listed, std::int64_t start, std::int64_t limit) {
  std::vector<Job> page;
  const auto count = static_cast<std::int64_t>(listed.size());
  start = std::min(start, count);
  const std::int64_t end = start + std::min(limit, count - start);
  for (std::int64_t i = start; i < end; ++i) {
    page.push_back(std::move(listed[static_cast<std::size_t>(i)].job));
  }
  return page;
}

}  // namespace

Result<std::vector<Job>> redis_list_jobs_filtered(const RedisBackend& backend, const JobFilter& filter,
                                                  std::int64_t limit, std::int64_t offset) {
  if (limit < 1) return std::vector<Job>{};
  offset = std::max<std::int64_t>(offset, 0);
  const std::int64_t needed = offset > std::numeric_limits<std::int64_t>::max() - limit
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : offset + limit;
  DROVEK_TRY_ASSIGN(auto listed, gather(backend, filter, std::nullopt, needed));
  // Jobs created at one instant stand as the indexes hold them: the active
  // ones first, in jobs:all's order (equal scores by id), then the archived
  // ones, earliest archived first.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.job.created_at != b.job.created_at) return a.job.created_at > b.job.created_at;
    if (a.archived != b.archived) return !a.archived;
    if (a.archived_at != b.archived_at) return a.archived_at < b.archived_at;
    return a.job.id < b.job.id;
  });
  return cut(std::move(listed), offset, limit);
}

Result<std::vector<Job>> redis_list_jobs_filtered_after(const RedisBackend& backend, const JobFilter& filter,
                                                        std::int64_t limit,
                                                        const std::optional<PagePosition>& after) {
  if (limit < 1) return std::vector<Job>{};
  DROVEK_TRY_ASSIGN(auto listed, gather(backend, filter, after, limit));
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.job.created_at != b.job.created_at) return a.job.created_at > b.job.created_at;
    return a.job.id > b.job.id;
  });
  return cut(std::move(listed), 0, limit);
}

}  // namespace drovek
