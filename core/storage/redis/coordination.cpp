/*
 * Keeps the small state that processes sharing a store agree on: paused queues in a set, circuit
 * breakers as JSON records beside a set of their task names, and dashboard settings in one hash.
 * Each operation leases a connection and sends a command, a batch or a script. Nothing is cached
 * here, so a read sees what another process last wrote.
 */
#include "core/storage/redis/coordination.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek {

namespace {

constexpr std::string_view kAllBreakers = "all";

// A task named "all" has its record beside the index, under an escaped key.
std::string breaker_key(const RedisBackend& backend, std::string_view task_name) {
  return redis_record_key(backend, "cb", task_name);
}

// KEYS[1] the settings hash; ARGV: the setting, "1" when a value is
// expected, the expected value, the new value.
const redis::Script kSetSettingIfScript(R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if current ~= ARGV[3] then return 0 end
elseif current then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
)lua");

}  // namespace

Status redis_pause_queue(const RedisBackend& backend, const std::string& queue_name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // Adding a name already in the set changes nothing, so pausing twice equals pausing once, and a
  // single resume undoes both.
  DROVEK_TRY(connection->command({"SADD", redis_key(backend, {"queues", "paused"}), queue_name}));
  return {};
}

Status redis_resume_queue(const RedisBackend& backend, const std::string& queue_name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY(connection->command({"SREM", redis_key(backend, {"queues", "paused"}), queue_name}));
  return {};
}

Result<std::vector<std::string>> redis_list_paused_queues(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"SMEMBERS", redis_key(backend, {"queues", "paused"})}));
  return redis::texts(reply);
}

Result<std::optional<CircuitBreakerState>> redis_load_circuit_breaker(const RedisBackend& backend,
                                                                      const std::string& task_name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"GET", breaker_key(backend, task_name)}));
  DROVEK_TRY_ASSIGN(const auto json, redis::optional_text(reply));
  // A task without a record is an empty optional, not an error; a record that does not parse is an
  // error.
  if (!json) return std::optional<CircuitBreakerState>{};
  DROVEK_TRY_ASSIGN(auto state, circuit_breaker_state_from_json(*json));
  return std::optional<CircuitBreakerState>{std::move(state)};
}

Result<std::vector<CircuitBreakerState>> redis_list_circuit_breakers(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The index gives the task names in no particular order, and the states come back in that same
  // order. The names and the records are read in two trips, so a record may change in between.
  DROVEK_TRY_ASSIGN(const auto index, connection->command({"SMEMBERS", redis_key(backend, {"cb", kAllBreakers})}));
  DROVEK_TRY_ASSIGN(const auto tasks, redis::texts(index));
  std::vector<redis::Command> reads;
  reads.reserve(tasks.size());
  for (const std::string& task : tasks) reads.push_back({"GET", breaker_key(backend, task)});
  DROVEK_TRY_ASSIGN(const auto records, connection->pipeline(reads));
  std::vector<CircuitBreakerState> states;
  for (const redis::Reply& record : records) {
    DROVEK_TRY_ASSIGN(const auto json, redis::optional_text(record));
    // A name whose record is absent is left out, while a record that does not parse fails the
    // whole listing.
    if (!json) continue;
    DROVEK_TRY_ASSIGN(auto state, circuit_breaker_state_from_json(*json));
    states.push_back(std::move(state));
  }
  return states;
}

Status redis_store_circuit_breaker(const RedisBackend& backend, const CircuitBreakerState& state) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The two commands run in order but not as one transaction. With the record written first, a
  // listing that runs between them misses a new breaker rather than finding a name without its
  // record. SET replaces the whole record, so of two writers the later one wins.
  DROVEK_TRY(connection->pipeline({
      {"SET", breaker_key(backend, state.task_name), circuit_breaker_state_to_json(state)},
      {"SADD", redis_key(backend, {"cb", kAllBreakers}), state.task_name},
  }));
  return {};
}

Result<std::optional<std::string>> redis_get_setting(const RedisBackend& backend, const std::string& key) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    connection->command({"HGET", redis_key(backend, {"dashboard", "settings"}), key}));
  return redis::optional_text(reply);
}

Status redis_set_setting(const RedisBackend& backend, const std::string& key, const std::string& value) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // Overwrites whatever is there; a caller that must not lose another's change uses
  // redis_set_setting_if.
  DROVEK_TRY(connection->command({"HSET", redis_key(backend, {"dashboard", "settings"}), key, value}));
  return {};
}

Result<bool> redis_set_setting_if(const RedisBackend& backend, const std::string& key,
                                  const std::optional<std::string>& expected, const std::string& value) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The script compares and writes with no other command in between, so of two callers expecting
  // the same old value and writing different new ones, one succeeds. Without an expected value the
  // flag is "0" and the setting must not exist yet; the third argument is then not looked at. If
  // "5" is expected and the hash holds "6", or has no such field, the script returns 0 and nothing
  // is written.
  return redis::run_script_flag(*connection, kSetSettingIfScript, {redis_key(backend, {"dashboard", "settings"})},
                                {key, expected ? "1" : "0", expected.value_or(""), value});
}

Result<bool> redis_delete_setting(const RedisBackend& backend, const std::string& key) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    connection->command({"HDEL", redis_key(backend, {"dashboard", "settings"}), key}));
  // HDEL answers how many fields it removed, here 1 or 0, so false means that the setting was not
  // there.
  DROVEK_TRY_ASSIGN(const std::int64_t removed, redis::integer(reply));
  return removed > 0;
}

Result<std::map<std::string, std::string>> redis_list_settings(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // A hash that does not exist answers as an empty one, so a store without settings is no error.
  // The map then orders the settings by key.
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HGETALL", redis_key(backend, {"dashboard", "settings"})}));
  return redis::field_map(reply);
}

}  // namespace drovek
