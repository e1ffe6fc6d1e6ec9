#pragma once
// What every operation of the Redis workflow store stands on: the queue's
// backend and namespace, a connection of the backend's pool, and the one
// rule for client failures, which this store reports as InvalidInput with
// the client's text.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/pool.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::workflows::redis_wf {

struct Scope {
  RedisBackend backend;
  std::optional<std::string> namespace_;
};

// A connection for one operation; one that cannot be opened fails with
// InvalidInput "redis conn: Redis connection error: {}".
Result<redis::Pool::Lease> connect(const Scope& scope);

// A failure of the Redis client (CoreError::Redis) as this store reports
// it: InvalidInput with the same text. Other errors pass unchanged.
CoreError client_failure(CoreError error);
template <class T>
Result<T> reported(Result<T> result) {
  if (result.ok()) return result;
  return client_failure(std::move(result).error());
}

// The two script arguments that confine a script to the store's runs:
// "1" and the namespace, or "0" and "" for a store that sees every run.
std::vector<std::string> namespace_args(const Scope& scope);

// The Lua function `foreign(run_key)` every namespace-aware script starts
// with: true when the store has a namespace (ARGV[1] is "1") and the run's
// hash is missing or holds another one than ARGV[2].
inline constexpr const char* kForeignLua = R"lua(
local function foreign(run_key)
  if ARGV[1] ~= '1' then return false end
  return redis.call('HGET', run_key, 'namespace') ~= ARGV[2]
end
)lua";

}  // namespace drovek::workflows::redis_wf
