/*
 * Turns jobs and their edges into INSERT statements; rendering is all that happens here, and
 * running the statements is left to the caller. Single and batch inserts of new jobs share
 * `job_row`, so a column added there reaches both. The batch functions cut their input into
 * consecutive chunks, each rendered on its own, while archive and dead-letter rows are built one
 * at a time from a whole `Job`. Wherever a row carries a result TTL, it passes through
 * `clamped_ttl` first.
 */
#include "core/storage/sql_common/jobs_insert.hpp"

#include <algorithm>

#include "core/storage/schema/tables.hpp"

namespace drovek::sql {

namespace {

namespace s = schema;
using schema::opt;

// Caps only the upper end: an absent TTL stays absent, 86400000 passes unchanged, and the largest
// int64 comes out as 2^62. Adding a millisecond timestamp to that still fits in int8.
std::optional<std::int64_t> clamped_ttl(const std::optional<std::int64_t>& ttl) {
  if (!ttl) return std::nullopt;
  return std::min(*ttl, kMaxResultTtlMs);
}

// `awaiting_deps` is taken as given, so the caller must have counted the unfinished dependencies
// already: a count too high keeps the job from the claim, which reads only rows at 0. Topic and
// subscription come from `origin`, not from the job.
InsertRow job_row(const Job& job, const TopicFields& origin, std::int32_t awaiting_deps) {
  namespace j = s::jobs;
  // Every job of a batch builds one; at most one entry per column.
  InsertRow row(j::columns.size());
  row.set(j::id, job.id)
      .set(j::queue, job.queue)
      .set(j::task_name, job.task_name)
      .set(j::payload, job.payload)
      .set(j::status, job.status)
      .set(j::priority, job.priority)
      .set(j::created_at, job.created_at)
      .set(j::scheduled_at, job.scheduled_at)
      .set(j::retry_count, job.retry_count)
      .set(j::max_retries, job.max_retries)
      .set(j::timeout_ms, job.timeout_ms)
      .set_optional(j::unique_key, opt(job.unique_key))
      .set_optional(j::metadata, opt(job.metadata))
      .set_optional(j::notes, opt(job.notes))
      .set(j::cancel_requested, job.cancel_requested)
      .set_optional(j::expires_at, opt(job.expires_at))
      .set_optional(j::result_ttl_ms, opt(clamped_ttl(job.result_ttl_ms)))
      .set_optional(j::namespace_, opt(job.namespace_))
      .set(j::has_deps, job.has_deps)
      .set_optional(j::topic, opt(origin.topic))
      .set_optional(j::subscription_name, opt(origin.subscription_name))
      .set_optional(j::debounce_key, opt(job.debounce_key))
      .set(j::awaiting_deps, awaiting_deps);
  return row;
}

}  // namespace

SqlStatement insert_jobs(SqlDialect dialect, const Job& job, const TopicFields& origin, std::int32_t awaiting_deps) {
  return Insert(s::jobs::table).row(job_row(job, origin, awaiting_deps)).render(dialect);
}

std::vector<InsertBatch> insert_jobs_batch(SqlDialect dialect, std::span<const JobInsert> jobs) {
  std::vector<InsertBatch> chunks;
  std::size_t start = 0;
  while (start < jobs.size()) {
    Insert insert(s::jobs::table);
    // An index, not a count: the furthest this chunk may reach by number of jobs. With 120 small
    // jobs it is 50, then 100, then 120.
    const std::size_t most = std::min(jobs.size(), start + kJobInsertChunk);
    std::size_t bytes = 0;
    std::size_t end = start;
    // `end == start` admits the first job whatever its size; without it an oversized payload would
    // leave the chunk empty and the outer loop would never advance. With payloads of 200, 40 and
    // 30 MiB, the first two make 240 and share a chunk, while the third would make 270 and opens
    // the next. Only payload bytes are counted, not metadata or notes.
    while (end < most && (end == start || bytes + jobs[end].job.payload.size() <= kJobInsertChunkBytes)) {
      bytes += jobs[end].job.payload.size();
      insert.row(job_row(jobs[end].job, jobs[end].origin, jobs[end].awaiting_deps));
      ++end;
    }
    chunks.push_back(insert.render_batch(dialect));
    // The job that did not fit starts the next chunk, so none is skipped or sent twice.
    start = end;
  }
  return chunks;
}

// Writes the edge alone. The dependent's `awaiting_deps` is stored with its own job row, so the
// two must be kept in agreement by the caller.
SqlStatement insert_job_dependencies(SqlDialect dialect, const std::string& id, const std::string& job_id,
                                     const std::string& depends_on_job_id) {
  namespace d = s::job_dependencies;
  return Insert(d::table)
      .row(InsertRow().set(d::id, id).set(d::job_id, job_id).set(d::depends_on_job_id, depends_on_job_id))
      .render(dialect);
}

std::vector<InsertBatch> insert_job_dependencies_batch(SqlDialect dialect, std::span<const DependencyEdge> edges) {
  namespace d = s::job_dependencies;
  std::vector<InsertBatch> chunks;
  // Edges hold only three ids, so a fixed count is enough and no byte limit is kept: 12,000 edges
  // give chunks of 5000, 5000 and 2000. No edges give no chunks.
  for (std::size_t start = 0; start < edges.size(); start += kDependencyInsertChunk) {
    Insert insert(d::table);
    const std::size_t end = std::min(edges.size(), start + kDependencyInsertChunk);
    for (std::size_t i = start; i < end; ++i) {
      insert.row(InsertRow(d::columns.size())
                     .set(d::id, edges[i].id)
                     .set(d::job_id, edges[i].job_id)
                     .set(d::depends_on_job_id, edges[i].depends_on_job_id));
    }
    chunks.push_back(insert.render_batch(dialect));
  }
  return chunks;
}

// Unlike a new job's row, this one takes started_at, completed_at, result, error and progress from
// the `Job`, so they must hold their final values before the call.
SqlStatement insert_archived_jobs(SqlDialect dialect, const Job& job, ArchivedTwin twin) {
  namespace a = s::archived_jobs;
  InsertRow row;
  row.set(a::id, job.id)
      .set(a::queue, job.queue)
      .set(a::task_name, job.task_name)
      .set(a::payload, job.payload)
      .set(a::status, job.status)
      .set(a::priority, job.priority)
      .set(a::created_at, job.created_at)
      .set(a::scheduled_at, job.scheduled_at)
      .set_optional(a::started_at, opt(job.started_at))
      .set_optional(a::completed_at, opt(job.completed_at))
      .set(a::retry_count, job.retry_count)
      .set(a::max_retries, job.max_retries)
      .set_optional(a::result, opt(job.result))
      .set_optional(a::error, opt(job.error))
      .set(a::timeout_ms, job.timeout_ms)
      .set_optional(a::unique_key, opt(job.unique_key))
      .set_optional(a::progress, opt(job.progress))
      .set_optional(a::metadata, opt(job.metadata))
      .set_optional(a::notes, opt(job.notes))
      .set(a::cancel_requested, job.cancel_requested)
      .set_optional(a::expires_at, opt(job.expires_at))
      .set_optional(a::result_ttl_ms, opt(clamped_ttl(job.result_ttl_ms)))
      .set_optional(a::namespace_, opt(job.namespace_));
  Insert insert(a::table);
  insert.row(std::move(row));
  // The conflict target is the id alone. Without this clause a second row with the same id fails
  // the statement.
  if (twin == ArchivedTwin::Kept) insert.on_conflict_do_nothing({a::id});
  return insert.render(dialect);
}

// The entry has an id of its own and keeps the job's in original_job_id. The error stored is
// `entry.error`, not `job.error`, and dlq_retry_count is kept apart from the job's own
// retry_count.
SqlStatement insert_dead_letter(SqlDialect dialect, const DeadLetterInsert& entry) {
  namespace d = s::dead_letter;
  const Job& job = entry.job;
  InsertRow row;
  row.set(d::id, entry.id)
      .set(d::original_job_id, job.id)
      .set(d::queue, job.queue)
      .set(d::task_name, job.task_name)
      .set(d::payload, job.payload)
      .set_optional(d::error, opt(entry.error))
      .set(d::retry_count, job.retry_count)
      .set(d::failed_at, entry.failed_at)
      .set_optional(d::metadata, opt(job.metadata))
      .set_optional(d::notes, opt(job.notes))
      .set(d::priority, job.priority)
      .set(d::max_retries, job.max_retries)
      .set(d::timeout_ms, job.timeout_ms)
      .set_optional(d::result_ttl_ms, opt(clamped_ttl(job.result_ttl_ms)))
      .set_optional(d::namespace_, opt(job.namespace_))
      .set(d::dlq_retry_count, entry.dlq_retry_count)
      .set_optional(d::topic, opt(entry.origin.topic))
      .set_optional(d::subscription_name, opt(entry.origin.subscription_name));
  return Insert(d::table).row(std::move(row)).render(dialect);
}

}  // namespace drovek::sql
