#pragma once
// The rows that carry jobs into the tables: a new job, its dependency edges,
// the archive copy of a finished job and the dead-letter entry of a job that
// failed for good. A new job's row never names started_at, completed_at,
// result, error or progress: a fresh row has them NULL whatever the Job says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sql_common/insert.hpp"

namespace drovek::sql {

// Jobs per batch statement: 50 rows of 23 entries stay at 1150 parameters.
inline constexpr std::size_t kJobInsertChunk = 50;
// Payload bytes per batch statement: PostgreSQL takes a message of under
// 1 GB, and SQLite's statements hold their binds in memory at once, so a
// fan-out of big payloads goes out in several. A job bigger than this alone
// has a statement of its own.
inline constexpr std::size_t kJobInsertChunkBytes = 256ULL * 1024 * 1024;

// The largest result_ttl_ms a statement binds. "Keep forever" arrives as a
// huge value, and PostgreSQL computes completed_at + result_ttl_ms in int8,
// which would overflow and fail the purge; 2^62 still means forever.
inline constexpr std::int64_t kMaxResultTtlMs = std::int64_t{1} << 62;

// A new job with the topic and subscription its notes name (the store's own
// columns for them), and how many of its dependency edges lead to jobs not
// yet complete.
struct JobInsert {
  const Job& job;
  TopicFields origin;
  std::int32_t awaiting_deps = 0;
};

SqlStatement insert_jobs(SqlDialect dialect, const Job& job, const TopicFields& origin,
                         std::int32_t awaiting_deps = 0);

// The batch in chunks of at most kJobInsertChunk jobs and, past the first
// job of a chunk, kJobInsertChunkBytes of payload, in order; run each
// with run_insert_batch (batch.hpp) and stop at the first error. PostgreSQL:
// one several-row INSERT per chunk. SQLite: one several-row INSERT per run
// of jobs that name the same present columns, inside a savepoint per chunk.
// No jobs, no chunks.
std::vector<InsertBatch> insert_jobs_batch(SqlDialect dialect, std::span<const JobInsert> jobs);

// `id` is a fresh UUID v7 per edge: `job_id` waits for `depends_on_job_id`.
SqlStatement insert_job_dependencies(SqlDialect dialect, const std::string& id, const std::string& job_id,
                                     const std::string& depends_on_job_id);

// One edge of a batch: `job_id` waits for `depends_on_job_id`; `id` is a
// fresh UUID v7.
struct DependencyEdge {
  std::string id;
  std::string job_id;
  std::string depends_on_job_id;
};

// Edges per batch statement on PostgreSQL: 3 binds each, well inside its
// 65,535 (SQLite's statements are cut smaller by render_batch).
inline constexpr std::size_t kDependencyInsertChunk = 5000;

// The edges in chunks of at most kDependencyInsertChunk, in order; run each
// with run_insert_batch (batch.hpp) and stop at the first error.
std::vector<InsertBatch> insert_job_dependencies_batch(SqlDialect dialect, std::span<const DependencyEdge> edges);

// What an archive row meets where its id is archived already.
enum class ArchivedTwin {
  // An error: a finish moves the only row its job has.
  Refused,
  // The archive sweep's rule (jobs_archive_sweep.hpp): the row that stands
  // is kept and this one skipped, for a job whose live row has a twin in
  // the archive (a table restored from a backup, say).
  Kept,
};

// The finished job as its finishing operation left it (final status,
// completed_at, result, error).
SqlStatement insert_archived_jobs(SqlDialect dialect, const Job& job, ArchivedTwin twin = ArchivedTwin::Refused);

struct DeadLetterInsert {
  std::string id;  // a fresh UUID v7
  const Job& job;
  std::optional<std::string> error;
  std::int64_t failed_at;
  std::int32_t dlq_retry_count;
  TopicFields origin;
};
SqlStatement insert_dead_letter(SqlDialect dialect, const DeadLetterInsert& entry);

}  // namespace drovek::sql
