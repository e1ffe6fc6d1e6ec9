/*
 * Removes dead-letter entries with one Lua script, so that a record, its payload key, its index
 * member and its backlog place disappear together. Each entry is flattened into a fixed group of
 * arguments that the Lua function addresses by offset. The function's text and the argument
 * builder are also used by the retry script, which means a change to either reaches that script
 * too.
 */
#include "core/storage/redis/dead_letter_removal.hpp"

#include "core/storage/job_origin.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/topic_keys.hpp"

namespace drovek::redis {

namespace {

// An entry's arguments: its record key, its payload key, its id, its dead
// backlog key ("" for none) and its job's id.
constexpr const char* kRemovalLua = R"lua(
local function remove_dead_letter(index, pos)
  local removed = redis.call('DEL', ARGV[pos])
  redis.call('DEL', ARGV[pos + 1])
  redis.call('ZREM', index, ARGV[pos + 2])
  if ARGV[pos + 3] ~= '' then redis.call('SREM', ARGV[pos + 3], ARGV[pos + 4]) end
  return removed
end
)lua";

// ARGV: the dlq:all key, then each entry's removal arguments. Answers how
// many records DEL found.
const Script kRemoveScript(dead_letter_removal_lua() + "local removed = 0\nfor i = 2, #ARGV, " +
                             std::to_string(kRemovalArgs) +
                             " do removed = removed + remove_dead_letter(ARGV[1], i) end\nreturn removed\n");

// An entry whose notes name no topic gets an empty string, which the Lua takes as a sign to skip
// the SREM.
std::string dead_backlog_key(const RedisBackend& backend, const DeadLetterTraces& entry) {
  const TopicFields delivery = topic_fields_from_notes(entry.notes);
  if (!delivery.topic) return "";
  return backlog_key(backend, "dead", *delivery.topic, *delivery.subscription_name);
}

}  // namespace

std::string dead_letter_removal_lua() { return kRemovalLua; }

// The order is the one the Lua reads from ARGV[pos] to ARGV[pos + 4]. All five are pushed even
// when the backlog key is empty, because a shorter group would shift every argument after it.
void append_removal_args(const RedisBackend& backend, const DeadLetterTraces& entry, std::vector<std::string>& args) {
  args.push_back(dead_letter_key(backend, entry.id));
  args.push_back(dead_letter_payload_key(backend, entry.id));
  args.push_back(entry.id);
  args.push_back(dead_backlog_key(backend, entry));
  args.push_back(entry.original_job_id);
}

Result<std::uint64_t> remove_dead_letters(Connection& connection, const RedisBackend& backend,
                                          const std::vector<DeadLetterTraces>& entries) {
  // A purge that finds nothing to remove ends here without a call to the server.
  if (entries.empty()) return std::uint64_t{0};
  std::vector<std::string> args{redis_key(backend, {"dlq", "all"})};
  // Two entries make 1 + 2 * 5 = 11 arguments, and the script's loop starts them at positions 2
  // and 7.
  args.reserve(1 + entries.size() * kRemovalArgs);
  for (const DeadLetterTraces& entry : entries) append_removal_args(backend, entry, args);
  DROVEK_TRY_ASSIGN(const auto reply, run_script(connection, kRemoveScript, {}, args));
  DROVEK_TRY_ASSIGN(const std::int64_t removed, integer(reply));
  // Counts deleted records, not entries handed in: an id whose record was already gone adds 0,
  // though its index member is still removed.
  return static_cast<std::uint64_t>(removed);
}

}  // namespace drovek::redis
