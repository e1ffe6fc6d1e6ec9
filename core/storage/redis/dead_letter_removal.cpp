#include "core/storage/redis/dead_letter_removal.hpp"

#include "core/storage/job_origin.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/topic_keys.hpp"

namespace drovek::redis {

namespace {

// ARGV: the dlq:all key, then per entry: its record key, its payload key,
// its id, its dead backlog key ("" for none) and its job's id. Answers how
// many records DEL found.
const Script& remove_script() {
  static const Script script(R"lua(
local removed = 0
for i = 2, #ARGV, 5 do
  removed = removed + redis.call('DEL', ARGV[i])
  redis.call('DEL', ARGV[i + 1])
  redis.call('ZREM', ARGV[1], ARGV[i + 2])
  if ARGV[i + 3] ~= '' then redis.call('SREM', ARGV[i + 3], ARGV[i + 4]) end
end
return removed
)lua");
  return script;
}

std::string dead_backlog_key(const RedisBackend& backend, const DeadLetterTraces& entry) {
  const TopicFields delivery = topic_fields_from_notes(entry.notes);
  if (!delivery.topic) return "";
  return backlog_key(backend, "dead", *delivery.topic, *delivery.subscription_name);
}

}  // namespace

Result<std::uint64_t> remove_dead_letters(Connection& connection, const RedisBackend& backend,
                                          const std::vector<DeadLetterTraces>& entries) {
  if (entries.empty()) return std::uint64_t{0};
  std::vector<std::string> args{redis_key(backend, {"dlq", "all"})};
  args.reserve(1 + entries.size() * 5);
  for (const DeadLetterTraces& entry : entries) {
    args.push_back(dead_letter_key(backend, entry.id));
    args.push_back(dead_letter_payload_key(backend, entry.id));
    args.push_back(entry.id);
    args.push_back(dead_backlog_key(backend, entry));
    args.push_back(entry.original_job_id);
  }
  DROVEK_TRY_ASSIGN(const auto reply, run_script(connection, remove_script(), {}, args));
  DROVEK_TRY_ASSIGN(const std::int64_t removed, integer(reply));
  return static_cast<std::uint64_t>(removed);
}

}  // namespace drovek::redis
