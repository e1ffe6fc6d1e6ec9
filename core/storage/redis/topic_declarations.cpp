/*
 * Declares log topics and reads them back from one Redis hash. A declaration reads the stored
 * text, builds the new one from it and lets a script write it only if the field is unchanged,
 * starting over otherwise. Text that does not decode is overwritten by a declaration but is an
 * error for the two readers.
 */
#include "core/storage/redis/topic_declarations.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// A declaration racing another is read again, a bounded number of times.
constexpr int kWriteAttempts = 16;

// KEYS: the hash. ARGV: the field, the text read ("" for none), the new
// text. Writes only while the field still holds the text read.
const redis::Script kDeclareScript(R"lua(
if (redis.call('HGET', KEYS[1], ARGV[1]) or '') ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
return 1
)lua");

}  // namespace

Status redis_declare_topic(const RedisBackend& backend, const std::string& name,
                           std::optional<std::int64_t> retention_ms) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string key = redis::topics_key(backend);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HGET", key, name}));
    DROVEK_TRY_ASSIGN(const auto read, redis::optional_text(reply));
    // A full new record; the current time stands as created_at unless a stored declaration
    // decodes. Declared at 1000 and again at 5000, a topic keeps 1000 but takes the second call's
    // retention.
    TopicRecord topic{name, retention_ms, now_ms(), TopicMode::Log};
    if (read) {
      if (auto stored = redis::decode_topic_entry(name, *read); stored.ok()) topic.created_at = stored->created_at;
    }
    // The script compares with the exact text read, not the decoded record. An absent field is
    // passed as "", matching the script's own fallback for a missing value. False means that
    // another write came between, so the next attempt must read again to pick up its created_at.
    DROVEK_TRY_ASSIGN(const bool wrote, redis::run_script_flag(*connection, kDeclareScript, {key},
                                                               {name, read.value_or(""),
                                                                redis::encode_topic_entry(topic)}));
    if (wrote) return {};
  }
  // Reached after 16 lost races, with nothing written by this call.
  return CoreError::redis("topic " + name + " kept changing while it was declared");
}

Result<std::optional<TopicRecord>> redis_topic_mode(const RedisBackend& backend, const std::string& name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HGET", redis::topics_key(backend), name}));
  DROVEK_TRY_ASSIGN(const auto text, redis::optional_text(reply));
  // An undeclared topic is a successful, empty result, distinct from a failed read.
  if (!text) return std::optional<TopicRecord>();
  DROVEK_TRY_ASSIGN(TopicRecord topic, redis::decode_topic_entry(name, *text));
  return std::optional<TopicRecord>(std::move(topic));
}

Result<std::vector<TopicRecord>> redis_list_declared_topics(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HGETALL", redis::topics_key(backend)}));
  DROVEK_TRY_ASSIGN(const auto fields, redis::field_map(reply));
  std::vector<TopicRecord> topics;
  topics.reserve(fields.size());
  for (const auto& [name, text] : fields) {
    // One entry that does not decode fails the whole listing; no partial list is returned.
    DROVEK_TRY_ASSIGN(TopicRecord topic, redis::decode_topic_entry(name, text));
    topics.push_back(std::move(topic));
  }
  return topics;
}

}  // namespace drovek
