/*
 * Keeps the worker registry in Redis as one hash per worker plus a set of registered ids, and
 * changes the two together in a script or a MULTI block, except for the status, which touches the
 * hash alone. Registering, taking over and reaping decide on the stored heartbeat inside a Lua
 * script, so no other client can change it between the check and the write. Heartbeats go through
 * stamp, which also puts the id back in the set. Listings read the set first and the hashes in a
 * second round trip, so they have to cope with a worker that vanishes in between.
 */
#include "core/storage/redis/workers.hpp"

#include <map>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/layout_marks.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// KEYS[1] the worker, KEYS[2] workers:all; ARGV: id, the oldest live
// heartbeat, then the registration's field and value pairs.
const redis::Script kRegisterScript(R"lua(
local beat = tonumber(redis.call('HGET', KEYS[1], 'last_heartbeat'))
if beat and beat >= tonumber(ARGV[2]) and redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 1 then
  return redis.call('HGETALL', KEYS[1])
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], unpack(ARGV, 3))
redis.call('SADD', KEYS[2], ARGV[1])
return {}
)lua");

// KEYS as above; ARGV: id, the heartbeat seen, "1" when an instance was
// seen, the instance seen, then the registration's pairs.
const redis::Script kTakeOverScript(R"lua(
if tonumber(redis.call('HGET', KEYS[1], 'last_heartbeat')) ~= tonumber(ARGV[2]) then return 0 end
local instance = redis.call('HGET', KEYS[1], 'instance')
if ARGV[3] == '1' then
  if instance ~= ARGV[4] then return 0 end
elseif instance then
  return 0
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], unpack(ARGV, 5))
redis.call('SADD', KEYS[2], ARGV[1])
return 1
)lua");

// KEYS as above; ARGV: id, the oldest live heartbeat. 1 only when this
// call took the id out of the registry.
const redis::Script kReapScript(R"lua(
local beat = tonumber(redis.call('HGET', KEYS[1], 'last_heartbeat'))
if beat and beat >= tonumber(ARGV[2]) then return 0 end
redis.call('DEL', KEYS[1])
return redis.call('SREM', KEYS[2], ARGV[1])
)lua");

// Builds the flat list of field and value pairs that the register and take-over scripts hand to
// HSET, so each name must be followed by exactly one value. The heartbeat and the start time share
// one stamp. An absent optional value adds no pair, and since both scripts delete the old hash
// first, nothing of an earlier holder shows through in its place.
std::vector<std::string> registration_fields(const WorkerRegistration& worker, std::int64_t now) {
  const std::string stamp = std::to_string(now);
  std::vector<std::string> pairs{"last_heartbeat", stamp,  "queues",  worker.queues, "status",
                                 "active",         "threads", std::to_string(worker.threads), "started_at", stamp,
                                 std::string(redis::kLayoutField), std::string(redis::kStoreLayout)};
  const auto optional = [&](const char* field, const std::optional<std::string>& value) {
    if (!value) return;
    pairs.emplace_back(field);
    pairs.push_back(*value);
  };
  optional("tags", worker.tags);
  optional("resources", worker.resources);
  optional("resource_health", worker.resource_health);
  optional("hostname", worker.hostname);
  optional("pid", worker.pid ? std::optional<std::string>(std::to_string(*worker.pid)) : std::nullopt);
  optional("pool_type", worker.pool_type);
  optional("sdk", worker.sdk);
  optional("sdk_version", worker.sdk_version);
  optional("instance", worker.instance);
  return pairs;
}

// The reverse of registration_fields, for a hash that may hold only some of the fields, as after a
// heartbeat that follows a reap. A missing heartbeat becomes 0 here, whereas read_heartbeats keeps
// it absent. The layout field is not carried into the record.
WorkerRecord worker_from_fields(std::string worker_id, const std::map<std::string, std::string>& fields) {
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto found = fields.find(name);
    return found == fields.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  const auto number = [&](const char* name) {
    const auto text = field(name);
    return text ? redis::parse_int64(*text) : std::nullopt;
  };
  const auto small_number = [&](const char* name) {
    const auto text = field(name);
    return text ? redis::parse_int32(*text) : std::nullopt;
  };
  WorkerRecord worker;
  worker.worker_id = std::move(worker_id);
  worker.last_heartbeat = number("last_heartbeat").value_or(0);
  worker.queues = field("queues").value_or("default");
  worker.status = field("status").value_or("active");
  worker.tags = field("tags");
  worker.resources = field("resources");
  worker.resource_health = field("resource_health");
  worker.threads = small_number("threads").value_or(0);
  worker.started_at = number("started_at");
  worker.hostname = field("hostname");
  worker.pid = small_number("pid");
  worker.pool_type = field("pool_type");
  worker.sdk = field("sdk");
  worker.sdk_version = field("sdk_version");
  worker.instance = field("instance");
  return worker;
}

// The registry's ids and heartbeats as two parallel lists: beats[i] belongs to ids[i], because the
// replies of the pipeline come back in the order of its commands.
struct Heartbeats {
  std::vector<std::string> ids;
  std::vector<std::optional<std::int64_t>> beats;  // one per id; absent when missing or unreadable
};

// Every registered id with its last heartbeat, in one round trip after the
// set's.
Result<Heartbeats> read_heartbeats(const RedisBackend& backend, redis::Connection& connection) {
  DROVEK_TRY_ASSIGN(const auto members, connection.command({"SMEMBERS", redis_key(backend, {"workers", "all"})}));
  Heartbeats read;
  DROVEK_TRY_ASSIGN(read.ids, redis::texts(members));
  // With no ids there is nothing to ask for, and both lists stay empty.
  if (read.ids.empty()) return read;
  std::vector<redis::Command> gets;
  gets.reserve(read.ids.size());
  for (const std::string& id : read.ids) gets.push_back({"HGET", redis_key(backend, {"worker", id}), "last_heartbeat"});
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(gets));
  for (const redis::Reply& reply : replies) {
    DROVEK_TRY_ASSIGN(const auto text, redis::optional_text(reply));
    // A worker without a readable heartbeat still gets its entry; leaving it out would shift the
    // later beats onto the wrong ids.
    read.beats.push_back(text ? redis::parse_int64(*text) : std::nullopt);
  }
  return read;
}

// The keys of the worker's scripts.
std::vector<std::string> worker_keys(const RedisBackend& backend, const std::string& worker_id) {
  return {redis_key(backend, {"worker", worker_id}), redis_key(backend, {"workers", "all"})};
}

// The heartbeat's commands, applied as a whole with the registry's set, the
// worker's layout and the store's marks that its writes make true
// (layout_marks.hpp): a store emptied under the worker is its layout's
// again at its next beat, and its namespaces are counted again by the
// worker's maintenance.
Status stamp(const RedisBackend& backend, const std::string& worker_id, redis::Command write,
             std::optional<redis::Command> also) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The layout goes in as one more field and value at the end of the command, so `write` has to be
  // an HSET on the worker's hash. A command of another shape, such as HDEL, belongs in `also`.
  write.push_back(std::string(redis::kLayoutField));
  write.push_back(std::string(redis::kStoreLayout));
  std::vector<redis::Command> commands{{"MULTI"}, std::move(write)};
  if (also) commands.push_back(std::move(*also));
  // Adding an id that is already in the set changes nothing; for a reaped worker this is what
  // makes it listed again.
  commands.push_back({"SADD", redis_key(backend, {"workers", "all"}), worker_id});
  for (redis::Command& mark : redis::written_mark_commands(backend)) commands.push_back(std::move(mark));
  // The commands queued since MULTI run here without another client's in between, so a new
  // heartbeat is not seen beside an id still missing from the set.
  commands.push_back({"EXEC"});
  DROVEK_TRY(connection->pipeline(commands));
  return {};
}

}  // namespace

Result<std::optional<WorkerRecord>> redis_register_worker(const RedisBackend& backend,
                                                          const WorkerRegistration& registration) {
  // One reading of the clock serves both the cutoff and the new stamps. With now at 100000 the
  // cutoff is 70000: a holder that beat at 70000 keeps its id, one at 69999 gives way.
  const std::int64_t now = now_ms();
  // The order is the script's: the id is ARGV[1], the cutoff ARGV[2], and the pairs start at
  // ARGV[3], where its unpack begins.
  std::vector<std::string> args{registration.worker_id, std::to_string(sat_sub(now, kWorkerLivenessMs))};
  for (std::string& part : registration_fields(registration, now)) args.push_back(std::move(part));
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, kRegisterScript,
                                                        worker_keys(backend, registration.worker_id), args));
  DROVEK_TRY_ASSIGN(const auto holder, redis::field_map(reply));
  // An empty reply can only mean registered: a holder that turns the caller away has a heartbeat
  // field, so its hash is not empty.
  if (holder.empty()) return std::optional<WorkerRecord>{};
  return std::optional<WorkerRecord>(worker_from_fields(registration.worker_id, holder));
}

// Works as a compare and set on the heartbeat and the instance in `seen`. When two processes saw
// the same record, the first to run the script replaces both values, and the second then finds
// they no longer match and gets false.
Result<bool> redis_take_over_worker(const RedisBackend& backend, const WorkerRegistration& registration,
                                    const WorkerRecord& seen) {
  // The "1" or "0" tells an absent instance from an empty one. The instance slot is filled in
  // either case, so that the pairs start at ARGV[5] as the script expects.
  std::vector<std::string> args{registration.worker_id, std::to_string(seen.last_heartbeat),
                                seen.instance ? "1" : "0", seen.instance.value_or("")};
  for (std::string& part : registration_fields(registration, now_ms())) args.push_back(std::move(part));
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, kTakeOverScript, worker_keys(backend, registration.worker_id), args);
}

// Drops the hash and the set entry in one transaction, so a listing does not find the id
// registered with its hash already gone because of a half-done removal. For an unknown id both
// commands do nothing.
Status redis_deregister_worker(const RedisBackend& backend, const std::string& worker_id) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY(connection->pipeline({
      {"MULTI"},
      {"DEL", redis_key(backend, {"worker", worker_id})},
      {"SREM", redis_key(backend, {"workers", "all"}), worker_id},
      {"EXEC"},
  }));
  return {};
}

Status redis_worker_heartbeat(const RedisBackend& backend, const std::string& worker_id,
                              const std::optional<std::string>& resource_health) {
  const std::string key = redis_key(backend, {"worker", worker_id});
  const std::string now = std::to_string(now_ms());
  // A new report travels in the same HSET as the heartbeat. Without one, the old report is deleted
  // by a second command in the same transaction, so a reader cannot pair the new heartbeat with
  // the outdated report.
  if (resource_health) {
    return stamp(backend, worker_id, {"HSET", key, "last_heartbeat", now, "resource_health", *resource_health},
                 std::nullopt);
  }
  return stamp(backend, worker_id, {"HSET", key, "last_heartbeat", now},
               redis::Command{"HDEL", key, "resource_health"});
}

Status redis_touch_worker(const RedisBackend& backend, const std::string& worker_id) {
  return stamp(backend, worker_id,
               {"HSET", redis_key(backend, {"worker", worker_id}), "last_heartbeat", std::to_string(now_ms())},
               std::nullopt);
}

Result<std::vector<std::string>> redis_list_live_worker_ids(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const Heartbeats read, read_heartbeats(backend, *connection));
  std::vector<std::string> alive;
  for (std::size_t i = 0; i < read.ids.size(); ++i) {
    // A worker whose heartbeat is missing or unreadable counts as not alive, whatever the cutoff.
    if (read.beats[i] && *read.beats[i] >= cutoff) alive.push_back(read.ids[i]);
  }
  return alive;
}

Result<std::vector<WorkerRecord>> redis_list_workers(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto members, connection->command({"SMEMBERS", redis_key(backend, {"workers", "all"})}));
  DROVEK_TRY_ASSIGN(const auto ids, redis::texts(members));
  std::vector<WorkerRecord> workers;
  if (ids.empty()) return workers;
  std::vector<redis::Command> reads;
  reads.reserve(ids.size());
  // One HGETALL per id, sent in the order of `ids`, so that replies[i] can be matched with ids[i]
  // below.
  for (const std::string& id : ids) reads.push_back({"HGETALL", redis_key(backend, {"worker", id})});
  DROVEK_TRY_ASSIGN(const auto replies, connection->pipeline(reads));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    DROVEK_TRY_ASSIGN(const auto fields, redis::field_map(replies[i]));
    // Deregistered between the two reads.
    if (fields.empty()) continue;
    workers.push_back(worker_from_fields(ids[i], fields));
  }
  return workers;
}

Status redis_set_worker_status(const RedisBackend& backend, const std::string& worker_id, bool draining) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY(connection->command(
      {"HSET", redis_key(backend, {"worker", worker_id}), "status", draining ? "draining" : "active"}));
  return {};
}

Result<std::vector<std::string>> redis_reap_dead_workers(const RedisBackend& backend, std::int64_t now) {
  const std::int64_t cutoff = sat_sub(now, kWorkerLivenessMs);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const Heartbeats read, read_heartbeats(backend, *connection));
  std::vector<std::string> reaped;
  const std::string live_since = std::to_string(cutoff);
  for (std::size_t i = 0; i < read.ids.size(); ++i) {
    // This first look only spares live workers a script call. The removal is decided by the
    // script, which gets the same cutoff and tests the heartbeat again.
    if (read.beats[i] && *read.beats[i] >= cutoff) continue;
    DROVEK_TRY_ASSIGN(const bool removed, redis::run_script_flag(*connection, kReapScript,
                                                                 worker_keys(backend, read.ids[i]),
                                                                 {read.ids[i], live_since}));
    // False when the worker beat in the meantime or another reaper took the id out first, so of
    // two reapers running at once only one reports a given removal.
    if (removed) reaped.push_back(read.ids[i]);
  }
  return reaped;
}

}  // namespace drovek
