#include "core/storage/sqlite/job_rows.hpp"

namespace drovek::sqlite {

namespace {

void read_common(const Row& row, Job& job) {
  job.id = row.text(0);
  job.queue = row.text(1);
  job.task_name = row.text(2);
  job.payload = row.blob(3);
  job.status = job_status_from_int(row.int64(4));
  job.priority = row.int32(5);
  job.created_at = row.int64(6);
  job.scheduled_at = row.int64(7);
  job.started_at = row.opt_int64(8);
  job.completed_at = row.opt_int64(9);
  job.retry_count = row.int32(10);
  job.max_retries = row.int32(11);
  job.result = row.opt_blob(12);
  job.error = row.opt_text(13);
  job.timeout_ms = row.int64(14);
  job.unique_key = row.opt_text(15);
  job.progress = row.opt_int32(16);
  job.metadata = row.opt_text(17);
  job.notes = row.opt_text(18);
  job.cancel_requested = row.flag(19);
  job.expires_at = row.opt_int64(20);
  job.result_ttl_ms = row.opt_int64(21);
  job.namespace_ = row.opt_text(22);
}

}  // namespace

Job job_from_row(const Row& row) {
  Job job;
  read_common(row, job);
  job.has_deps = row.flag(23);
  job.debounce_key = row.opt_text(24);
  return job;
}

Job archived_job_from_row(const Row& row) {
  Job job;
  read_common(row, job);
  return job;
}

}  // namespace drovek::sqlite
