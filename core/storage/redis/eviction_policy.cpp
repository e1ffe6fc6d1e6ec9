/*
 * Asks the server for its maxmemory-policy and logs a warning unless it is noeviction. The check
 * is advisory: it returns nothing, so neither a bad policy nor a failed read stops the caller.
 */
#include "core/storage/redis/eviction_policy.hpp"

#include "core/log.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend";
constexpr const char* kPolicy = "maxmemory-policy";

// The server's policy, or the error that kept it from answering.
Result<std::string> eviction_policy(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"CONFIG", "GET", kPolicy}));
  DROVEK_TRY_ASSIGN(const auto settings, redis::field_map(reply));
  const auto found = settings.find(kPolicy);
  // A reply without the setting becomes an error, so that an unknown policy is not reported as one
  // that evicts.
  if (found == settings.end()) return CoreError::redis("CONFIG GET named no maxmemory-policy");
  return found->second;
}

}  // namespace

void redis_warn_if_keys_may_be_evicted(const RedisBackend& backend) {
  const auto policy = eviction_policy(backend);
  // Failing to connect, a refused command and an unexpected reply all end here, at debug level,
  // since none of them says anything about the policy.
  if (!policy.ok()) {
    log::debug(kTarget, "[drovek] the Redis server's maxmemory-policy could not be read: {}",
               policy.error().to_string());
    return;
  }
  if (*policy == "noeviction") return;
  log::warn(kTarget,
            "[drovek] the Redis server's maxmemory-policy is {}: once it reaches its memory limit it evicts keys, "
            "and jobs, their records and claims can vanish without an error; a store of drovek needs "
            "maxmemory-policy noeviction (CONFIG SET maxmemory-policy noeviction, or in redis.conf)",
            *policy);
}

}  // namespace drovek
