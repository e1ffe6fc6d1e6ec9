/*
 * Keeps the record of each replay as a JSON string under its own key and finds it again through a
 * list kept per replayed job. Recording writes the string and appends its id to the list; reading
 * the history goes from the list to ids, to keys, to decoded records, and sorts at the end. The
 * replay itself is driven by replay_job_through, which is handed three callbacks bound to this
 * backend: look a job up, insert a job, record the replay. Encoder, decoder and field table have
 * to agree on names and order.
 */
#include "core/storage/redis/replay_history.hpp"

#include <algorithm>
#include <array>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/reruns.hpp"

namespace drovek {

namespace {

// An entry's position here is the index decode_replay_entry switches on, so a field moved or
// inserted has to move there too. The flag is true for the four fields decoded directly and false
// for the four that go through read_optional.
constexpr std::array<json::StructField, 8> kFields = {{
    {"id", true},
    {"original_job_id", true},
    {"replay_job_id", true},
    {"replayed_at", true},
    {"original_result", false},
    {"replay_result", false},
    {"original_error", false},
    {"replay_error", false},
}};
constexpr json::StructShape kShape{"ReplayHistoryEntry", kFields, kFields.size()};

}  // namespace

namespace redis {

// Every key is written, the optional ones too, with names that must match kFields. Results go out
// as bytes and errors as strings, the same split the decoder makes between read_bytes and
// read_string.
std::string encode_replay_entry(const ReplayRecord& record) {
  json::Writer writer;
  writer.begin_object();
  writer.key("id").string(record.id);
  writer.key("original_job_id").string(record.original_job_id);
  writer.key("replay_job_id").string(record.replay_job_id);
  writer.key("replayed_at").integer(record.replayed_at);
  writer.key("original_result").optional_bytes(record.original_result);
  writer.key("replay_result").optional_bytes(record.replay_result);
  writer.key("original_error").optional_string(record.original_error);
  writer.key("replay_error").optional_string(record.replay_error);
  writer.end_object();
  return writer.take();
}

Result<ReplayRecord> decode_replay_entry(std::string_view text) {
  ReplayRecord out;
  DROVEK_TRY(json::read_struct_document(text, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    // Reads into the record in place, for the fields that must have a value; the two readers after
    // it only produce a value, and read_optional decides whether there is one.
    const auto text_of = [&](std::string& field) -> Status {
      DROVEK_TRY_ASSIGN(field, r.read_string());
      return {};
    };
    const auto bytes = [&] { return r.read_bytes(); };
    const auto string = [&] { return r.read_string(); };
    switch (index) {
      case 0: return text_of(out.id);
      case 1: return text_of(out.original_job_id);
      case 2: return text_of(out.replay_job_id);
      case 3: {
        DROVEK_TRY_ASSIGN(out.replayed_at, r.read_i64());
        return {};
      }
      case 4: return json::read_optional(r, out.original_result, bytes);
      case 5: return json::read_optional(r, out.replay_result, bytes);
      case 6: return json::read_optional(r, out.original_error, string);
      // Index 7, the last in kFields. A ninth field added to the table without a case of its own
      // would end up in replay_error.
      default: return json::read_optional(r, out.replay_error, string);
    }
  }));
  return out;
}

}  // namespace redis

Result<std::optional<std::string>> redis_replay_job(const RedisBackend& backend, const std::string& job_id,
                                                    const std::optional<std::string>& namespace_) {
  // The callbacks hold the arguments by reference, so they are good only for the length of this
  // call. The namespace narrows only the lookup of the original job.
  return replay_job_through(job_id, {[&] { return redis_get_job(backend, job_id, namespace_); },
                                     [&](NewJob request) { return redis_insert_job(backend, std::move(request)); },
                                     [&](const ReplayRecord& record) { return redis_record_replay(backend, record); }});
}

Status redis_record_replay(const RedisBackend& backend, const ReplayRecord& record) {
  const std::string entry = redis::encode_replay_entry(record);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The record is sent ahead of the id that points to it, so the id is not listed first. Recording
  // the same record twice overwrites the string but appends the id again.
  DROVEK_TRY(connection->pipeline({{"SET", redis_key(backend, {"replay", record.id}), entry},
                                   {"RPUSH", redis_key(backend, {"replay", "by_original", record.original_job_id}),
                                    record.id}}));
  return {};
}

Result<std::vector<ReplayRecord>> redis_get_replay_history(const RedisBackend& backend, const std::string& job_id) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // A job without replays has no list, which Redis answers as an empty array; the keys then stay
  // empty and the history comes back empty, not as an error.
  DROVEK_TRY_ASSIGN(const auto listed,
                    connection->command({"LRANGE", redis_key(backend, {"replay", "by_original", job_id}), "0", "-1"}));
  DROVEK_TRY_ASSIGN(const auto ids, redis::texts(listed));
  std::vector<std::string> keys;
  for (const std::string& id : ids) keys.push_back(redis_key(backend, {"replay", id}));
  DROVEK_TRY_ASSIGN(auto records, redis::read_records(*connection, keys, redis::decode_replay_entry));
  // The list runs in the order recorded, so the sort has to be stable to keep that order among
  // equal times: a at 100, b at 200, c at 200 come out as b, c, a.
  std::stable_sort(records.begin(), records.end(),
                   [](const ReplayRecord& a, const ReplayRecord& b) { return a.replayed_at > b.replayed_at; });
  return records;
}

}  // namespace drovek
