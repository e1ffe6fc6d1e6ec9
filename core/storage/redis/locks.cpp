/*
 * Keeps named locks as Redis hashes that processes take, extend, release and reap through small
 * scripts. Expiry is judged by the time the caller passes in, while PEXPIREAT also lets the server
 * drop a lock by its own clock. Taking a lock looks only at its expiry, whereas extending and
 * releasing look only at its owner. The functions share no state in the process: each gets a
 * connection for the backend and returns the first error it meets.
 */
#include "core/storage/redis/locks.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"
#include "core/storage/redis/script.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// KEYS[1] the lock; ARGV: owner, now, expires_at, lock name. A stored
// expiry that is not a number fails the script before anything is written.
const redis::Script kAcquireScript(R"lua(
local existing = redis.call('HGET', KEYS[1], 'expires_at')
if existing and tonumber(existing) > tonumber(ARGV[2]) then return 0 end
redis.call('HSET', KEYS[1], 'lock_name', ARGV[4], 'owner_id', ARGV[1], 'acquired_at', ARGV[2], 'expires_at', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
return 1
)lua");

// KEYS[1] the lock; ARGV: owner, new expires_at.
const redis::Script kExtendScript(R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
redis.call('PEXPIREAT', KEYS[1], ARGV[2])
return 1
)lua");

// KEYS[1] the lock; ARGV: owner.
const redis::Script kReleaseScript(R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
return 1
)lua");

// KEYS[1] a lock; ARGV: now. A lock without expires_at is left to the
// server's expiry.
const redis::Script kReapScript(R"lua(
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) <= tonumber(ARGV[1]) then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua");

}  // namespace

Result<bool> redis_acquire_lock(const RedisBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms) {
  // Read once, so that acquired_at and expires_at differ by exactly the ttl. With now 1000 and a
  // ttl of 500 the lock expires at 1500: another caller is refused at 1499 and may take it at
  // 1500.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, kAcquireScript, {redis_key(backend, {"lock", lock_name})},
                                {owner_id, std::to_string(now), std::to_string(sat_add(now, ttl_ms)), lock_name});
}

// The script does not compare expires_at, so an owner can still extend a lock whose time has
// passed as long as the hash is stored and nobody else has taken it.
Result<bool> redis_extend_lock(const RedisBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms) {
  const std::int64_t expires_at = sat_add(now_ms(), ttl_ms);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, kExtendScript, {redis_key(backend, {"lock", lock_name})},
                                {owner_id, std::to_string(expires_at)});
}

// The owner check keeps a former holder from deleting a lock that someone else has taken since.
// False means that the lock is gone or belongs to another owner.
Result<bool> redis_release_lock(const RedisBackend& backend, const std::string& lock_name,
                                const std::string& owner_id) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, kReleaseScript, {redis_key(backend, {"lock", lock_name})}, {owner_id});
}

Result<std::optional<LockInfo>> redis_get_lock_info(const RedisBackend& backend, const std::string& lock_name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HGETALL", redis_key(backend, {"lock", lock_name})}));
  DROVEK_TRY_ASSIGN(const auto fields, redis::field_map(reply));
  // HGETALL answers a missing key with no fields, which is how an absent lock is told apart. An
  // expired lock that is still stored is returned like a live one.
  if (fields.empty()) return std::optional<LockInfo>{};
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto found = fields.find(name);
    return found == fields.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  const auto instant = [&](const char* name) { return redis::parse_int64(field(name).value_or("")).value_or(0); };
  return std::optional<LockInfo>(LockInfo{field("lock_name").value_or(lock_name), field("owner_id").value_or(""),
                                          instant("acquired_at"), instant("expires_at")});
}

Result<std::uint64_t> redis_reap_expired_locks(const RedisBackend& backend, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string pattern = redis_key_pattern(backend, {"lock"});
  const std::string at = std::to_string(now);
  std::uint64_t reaped = 0;
  DROVEK_TRY(redis::scan_keys(*connection, pattern, std::nullopt, 100, [&](const std::vector<std::string>& keys) -> Status {
    for (const std::string& key : keys) {
      // The script reads the expiry again as it deletes, so a lock extended after the scan listed
      // it is kept. An error here ends the scan, and locks already deleted stay deleted.
      DROVEK_TRY_ASSIGN(const bool deleted, redis::run_script_flag(*connection, kReapScript, {key}, {at}));
      // Counts only real deletions; a key the scan lists twice normally finds nothing to delete
      // the second time.
      if (deleted) ++reaped;
    }
    return {};
  }));
  return reaped;
}

}  // namespace drovek
