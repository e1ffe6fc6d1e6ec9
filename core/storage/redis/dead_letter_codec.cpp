#include "core/storage/redis/dead_letter_codec.hpp"

#include "core/json/writer.hpp"
#include "core/storage/job_origin.hpp"

namespace drovek::redis {

DeadJobEntry dead_job_entry(const Job& job, std::string entry_id, const std::string& error, std::int64_t failed_at,
                            const std::optional<std::string>& marker) {
  return DeadJobEntry{std::move(entry_id), job.id,           job.queue,      job.task_name,
                      job.payload,         error,            job.retry_count, failed_at,
                      marker ? marker : job.metadata,        job.notes,      job.priority,
                      job.max_retries,     job.timeout_ms,   job.result_ttl_ms, job.namespace_,
                      dlq_retry_count_from_metadata(job.metadata)};
}

std::string encode_dead_job_entry(const DeadJobEntry& entry) {
  json::Writer writer;
  writer.begin_object();
  writer.key("id").string(entry.id);
  writer.key("original_job_id").string(entry.original_job_id);
  writer.key("queue").string(entry.queue);
  writer.key("task_name").string(entry.task_name);
  writer.key("payload").bytes(entry.payload);
  writer.key("error").optional_string(entry.error);
  writer.key("retry_count").integer(entry.retry_count);
  writer.key("failed_at").integer(entry.failed_at);
  writer.key("metadata").optional_string(entry.metadata);
  writer.key("notes").optional_string(entry.notes);
  writer.key("priority").integer(entry.priority);
  writer.key("max_retries").integer(entry.max_retries);
  writer.key("timeout_ms").integer(entry.timeout_ms);
  writer.key("result_ttl_ms").optional_integer(entry.result_ttl_ms);
  writer.key("namespace").optional_string(entry.namespace_);
  writer.key("dlq_retry_count").integer(entry.dlq_retry_count);
  writer.end_object();
  return writer.take();
}

}  // namespace drovek::redis
