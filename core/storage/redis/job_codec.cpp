/*
 * Turns jobs into the record text kept on Redis and back, and builds the names of the keys around
 * a record. On the way in, the payload and result are left out of the text and only the payload's
 * size is noted; on the way back, the record is parsed first and the bytes read from their own
 * keys are then laid over it. The scoring functions place a pending job by priority and due time,
 * in the layout the claim script walks. Nothing here talks to the server: callers send the
 * commands and pass in the replies.
 */
#include "core/storage/redis/job_codec.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek::redis {

namespace {

// The claim script finds a job's band by dividing its score by its own PRIORITY_STEP, so the two
// values must stay equal.
constexpr std::int64_t kPriorityStep = 10'000'000'000'000;  // 10^13

// The enum's value is the index, unchecked: JobStatus must keep its values within 0 to 5. The
// scripts spell the same digits, such as '0' for Pending and '1' for Running.
std::string_view status_number(JobStatus status) {
  static constexpr std::string_view kNumbers[] = {"0", "1", "2", "3", "4", "5"};
  return kNumbers[static_cast<std::size_t>(status)];
}

}  // namespace

std::string encode_job(const Job& job) {
  // The bytes are cleared on a copy, so the caller's job keeps its own and its payload can still
  // be measured below.
  Job record = job;
  record.payload.clear();
  record.result.reset();
  std::string text = job_to_json(record);
  // Goes in just before the closing brace: a text ending in `"x":1}` ends in
  // `"x":1,"payload_size":5}` for five bytes. This needs job_to_json to end in the brace itself,
  // with a member before it.
  if (!job.payload.empty()) text.insert(text.size() - 1, fmt::format(R"(,"payload_size":{})", job.payload.size()));
  return text;
}

Result<std::optional<Job>> decode_job(const Reply& reply) {
  DROVEK_TRY_ASSIGN(const auto text, optional_text(reply));
  if (!text) return std::optional<Job>{};
  DROVEK_TRY_ASSIGN(Job job, job_from_json(*text));
  return std::optional<Job>(std::move(job));
}

// Both replies are checked before either is used, so a wrong type in the second leaves the job
// untouched. A nil keeps what the record held inline, while an empty result text still sets a
// result, an empty one.
Status attach_bytes(Job& job, const Reply& payload, const Reply& result) {
  for (const Reply* reply : {&payload, &result}) {
    if (!reply->is_nil() && reply->kind != Reply::Kind::Text) {
      return CoreError::redis("unexpected reply type: expected the bytes of a job");
    }
  }
  if (!payload.is_nil()) job.payload.assign(payload.text.begin(), payload.text.end());
  if (!result.is_nil()) job.result.emplace(result.text.begin(), result.text.end());
  return {};
}

Result<std::optional<Job>> decode_job(const Reply& record, const Reply& payload, const Reply& result) {
  DROVEK_TRY_ASSIGN(auto job, decode_job(record));
  // Without a record the two byte replies are ignored, whatever they hold.
  if (job) DROVEK_TRY(attach_bytes(*job, payload, result));
  return job;
}

std::int64_t pending_band_start(std::int32_t priority) {
  // Priority 5 starts at 995 * 10^13 and 999 at 10^13; 1200 counts as 999 and -3 as 0.
  return (1000 - std::clamp<std::int64_t>(priority, 0, 999)) * kPriorityStep;
}

std::int64_t pending_score(std::int32_t priority, std::int64_t scheduled_at) {
  // Priority 5 due at 1,700,000,000,000 scores 9,951,700,000,000,000. Saturating keeps a huge time
  // last; a wrapped sum would turn negative and sort first.
  return sat_add(pending_band_start(priority), scheduled_at);
}

std::string job_key(const RedisBackend& backend, std::string_view id) { return redis_key(backend, {"job", id}); }

std::string archived_key(const RedisBackend& backend, std::string_view id) {
  return redis_record_key(backend, "archived", id);
}

std::string status_set_key(const RedisBackend& backend, JobStatus status) {
  return redis_key(backend, {"jobs", "status", status_number(status)});
}

std::string archived_status_set_key(const RedisBackend& backend, JobStatus status) {
  return redis_key(backend, {"archived", "status", status_number(status)});
}

std::string queue_pending_key(const RedisBackend& backend, std::string_view queue,
                              const std::optional<std::string>& namespace_) {
  // Presence decides, not content: an empty namespace still gets the longer form, apart from jobs
  // that have none.
  if (namespace_) return redis_key(backend, {"queue", queue, "pending", *namespace_});
  return redis_key(backend, {"queue", queue, "pending"});
}

std::string queue_held_key(const RedisBackend& backend, std::string_view queue,
                           const std::optional<std::string>& namespace_) {
  if (namespace_) return redis_key(backend, {"queue", queue, "held", *namespace_});
  return redis_key(backend, {"queue", queue, "held"});
}

std::string pending_split_key(const RedisBackend& backend) { return redis_key(backend, {"jobs", "pending_split"}); }

std::string by_queue_key(const RedisBackend& backend, std::string_view queue) {
  return redis_key(backend, {"jobs", "by_queue", queue});
}

std::string archived_by_queue_key(const RedisBackend& backend, std::string_view queue) {
  return redis_key(backend, {"archived", "by_queue", queue});
}

std::string by_task_key(const RedisBackend& backend, std::string_view task_name) {
  return redis_key(backend, {"jobs", "by_task", task_name});
}

std::string namespace_count_key(const RedisBackend& backend, std::string_view namespace_, std::string_view queue,
                                JobStatus status) {
  return redis_key(backend, {"ns_jobs", namespace_, queue, status_number(status)});
}

std::string namespace_queues_key(const RedisBackend& backend, std::string_view namespace_) {
  return redis_key(backend, {"ns_queues", namespace_});
}

std::string unique_key(const RedisBackend& backend, std::string_view key) {
  return redis_key(backend, {"jobs", "unique", key});
}

std::string debounce_key(const RedisBackend& backend, const std::optional<std::string>& namespace_,
                         std::string_view key) {
  // The namespace's length before it keeps the two names apart already, so
  // they stand unescaped, as they always have.
  const std::string ns = namespace_ ? fmt::format("{}:{}", namespace_->size(), *namespace_) : std::string("-");
  // Namespace "a:b" with key "c" ends in "3:a:b:c", and "a" with "b:c" in "1:a:b:c".
  return fmt::format("{}:{}:{}", redis_key(backend, {"jobs", "debounce"}), ns, key);
}

std::string depends_on_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job", id, "depends_on"});
}

std::string dependents_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job", id, "dependents"});
}

// The claim script tests whether this key exists before it returns a held job to its pending set.
std::string awaiting_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job", id, "awaiting"});
}

std::string expiring_key(const RedisBackend& backend) { return redis_key(backend, {"jobs", "expiring"}); }

std::string job_errors_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job_errors", id});
}

std::string payload_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job", id, "payload"});
}

std::string result_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job", id, "result"});
}

std::string staged_result_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"job", id, "result", "staged"});
}

}  // namespace drovek::redis
