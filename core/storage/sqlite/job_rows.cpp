/*
 * Turns result rows into jobs by column position, with one reader serving the full, listing and
 * archived column lists. A change to a select list must be matched here.
 */
#include "core/storage/sqlite/job_rows.hpp"

namespace drovek::sqlite {

namespace {

// Reads the columns of a job select in list order; a listing list has no
// payload and no result, so a listed job carries an empty payload and none.
class JobReader {
 public:
  JobReader(const Row& row, bool with_blobs) : row_(row), with_blobs_(with_blobs) {}

  Job read_common() {
    Job job;
    job.id = row_.text(next());
    job.queue = row_.text(next());
    job.task_name = row_.text(next());
    // Skipping the read also skips next(), so the later columns move up: status is column 4 with
    // blobs and column 3 without.
    if (with_blobs_) job.payload = row_.blob(next());
    job.status = job_status_from_int(row_.int64(next()));
    job.priority = row_.int32(next());
    job.created_at = row_.int64(next());
    job.scheduled_at = row_.int64(next());
    job.started_at = row_.opt_int64(next());
    job.completed_at = row_.opt_int64(next());
    job.retry_count = row_.int32(next());
    job.max_retries = row_.int32(next());
    if (with_blobs_) job.result = row_.opt_blob(next());
    job.error = row_.opt_text(next());
    job.timeout_ms = row_.int64(next());
    job.unique_key = row_.opt_text(next());
    job.progress = row_.opt_int32(next());
    job.metadata = row_.opt_text(next());
    job.notes = row_.opt_text(next());
    job.cancel_requested = row_.flag(next());
    job.expires_at = row_.opt_int64(next());
    job.result_ttl_ms = row_.opt_int64(next());
    job.namespace_ = row_.opt_text(next());
    return job;
  }

  Job read_live() {
    Job job = read_common();
    // These two follow the common columns, at 23 and 24 in a full row and 21 and 22 in a listing
    // row.
    job.has_deps = row_.flag(next());
    job.debounce_key = row_.opt_text(next());
    return job;
  }

 private:
  int next() { return column_++; }

  const Row& row_;
  bool with_blobs_;
  int column_ = 0;
};

}  // namespace

Job job_from_row(const Row& row) { return JobReader(row, true).read_live(); }

Job job_from_listing_row(const Row& row) { return JobReader(row, false).read_live(); }

// Stops after the common columns, so has_deps and debounce_key keep the values a new Job starts
// with.
Job archived_job_from_row(const Row& row) { return JobReader(row, true).read_common(); }

}  // namespace drovek::sqlite
