/*
 * Converts dead-letter entries between their in-memory form and the JSON record stored on Redis. A
 * failed job becomes an entry in dead_job_entry, then text in encode_dead_job_entry;
 * decode_dead_job_entry reverses that for the retry, removal and retention code. Decoding is
 * driven by the field table, while the encoder and the entry's initialiser spell out the same
 * order by hand, so a changed field has to be changed in each of them. The key builders and the
 * expiry test keep no state and never talk to the server.
 */
#include "core/storage/redis/dead_letter_codec.hpp"

#include <array>

#include "core/json/reader.hpp"
#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"
#include "core/storage/job_origin.hpp"

namespace drovek::redis {

namespace {

// A field's position is the index decode_dead_job_entry switches on and its place in the array
// form, so reordering or inserting one shifts the meaning of stored arrays. The flag says whether
// a record lacking the field is refused.
constexpr std::array<json::StructField, 16> kFields = {{
    {"id", true},
    {"original_job_id", true},
    {"queue", true},
    {"task_name", true},
    {"payload", true},
    {"error", false},
    {"retry_count", true},
    {"failed_at", true},
    {"metadata", false},
    {"notes", false},
    {"priority", true},
    {"max_retries", true},
    {"timeout_ms", true},
    {"result_ttl_ms", false},
    {"namespace", false},
    {"dlq_retry_count", false},
}};
// The last argument is the shortest array accepted: 16 - 1 = 15 values, which leaves out only the
// final field, dlq_retry_count.
constexpr json::StructShape kShape{"DeadJobEntry", kFields, kFields.size() - 1};

}  // namespace

DeadJobEntry dead_job_entry(const Job& job, std::string entry_id, const std::string& error, std::int64_t failed_at,
                            const std::optional<std::string>& marker) {
  // The values are matched to DeadJobEntry's members by position alone. Neighbours of one type,
  // such as priority and max_retries, would swap without a compile error.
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
  // Writes whatever payload the entry holds, so a caller that keeps the bytes under the payload
  // key has to empty it first.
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

Result<DeadJobEntry> decode_dead_job_entry(std::string_view text) {
  DeadJobEntry e;
  // The callback runs with the field's index in kFields and must consume exactly that value from
  // the reader. Optional fields return read_optional's status directly, so a null is accepted
  // there, while the others stop the decoding when their value has the wrong type.
  DROVEK_TRY(json::read_struct_document(text, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: { DROVEK_TRY_ASSIGN(e.id, r.read_string()); break; }
      case 1: { DROVEK_TRY_ASSIGN(e.original_job_id, r.read_string()); break; }
      case 2: { DROVEK_TRY_ASSIGN(e.queue, r.read_string()); break; }
      case 3: { DROVEK_TRY_ASSIGN(e.task_name, r.read_string()); break; }
      case 4: { DROVEK_TRY_ASSIGN(e.payload, r.read_bytes()); break; }
      case 5: return json::read_optional(r, e.error, [&] { return r.read_string(); });
      case 6: { DROVEK_TRY_ASSIGN(e.retry_count, r.read_i32()); break; }
      case 7: { DROVEK_TRY_ASSIGN(e.failed_at, r.read_i64()); break; }
      case 8: return json::read_optional(r, e.metadata, [&] { return r.read_string(); });
      case 9: return json::read_optional(r, e.notes, [&] { return r.read_string(); });
      case 10: { DROVEK_TRY_ASSIGN(e.priority, r.read_i32()); break; }
      case 11: { DROVEK_TRY_ASSIGN(e.max_retries, r.read_i32()); break; }
      case 12: { DROVEK_TRY_ASSIGN(e.timeout_ms, r.read_i64()); break; }
      case 13: return json::read_optional(r, e.result_ttl_ms, [&] { return r.read_i64(); });
      case 14: return json::read_optional(r, e.namespace_, [&] { return r.read_string(); });
      case 15: { DROVEK_TRY_ASSIGN(e.dlq_retry_count, r.read_i32()); break; }
    }
    return {};
  }));
  return e;
}

// The retention walk builds this same key with redis_record_key itself, so both must change
// together.
std::string dead_letter_key(const RedisBackend& backend, std::string_view entry_id) {
  return redis_record_key(backend, "dlq", entry_id);
}

std::string dead_letter_payload_key(const RedisBackend& backend, std::string_view entry_id) {
  return redis_key(backend, {"dlq", entry_id, "payload"});
}

bool past_retention(const DeadJobEntry& entry, std::optional<std::int64_t> window_cutoff, std::int64_t now) {
  // A time-to-live of the entry's own decides alone: the window is not consulted, even when it
  // would have let the entry go sooner.
  if (entry.result_ttl_ms) {
    std::int64_t expires = 0;
    // With failed_at 1000 and a time-to-live of 500, expires is 1500: the entry is kept at now =
    // 1499 and past retention at 1500.
    return !__builtin_add_overflow(entry.failed_at, *entry.result_ttl_ms, &expires) && expires <= now;
  }
  // Without a cut-off the entry is kept. The comparison is strict: for a cut-off of 1000, a
  // failure at 999 goes and one at 1000 stays, whereas redis_purge_dead takes both.
  return window_cutoff && entry.failed_at < *window_cutoff;
}

}  // namespace drovek::redis
