#include "core/storage/redis/earlier_workers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/storage/redis/replies.hpp"
#include "core/storage/worker_registration.hpp"
#include "core/time.hpp"

namespace drovek::redis {

Result<std::vector<std::string>> live_earlier_workers(Connection& connection, const RedisBackend& backend,
                                                      std::int64_t now, const std::set<std::string>& written) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"SMEMBERS", redis_key(backend, {"workers", "all"})}));
  DROVEK_TRY_ASSIGN(const auto ids, texts(reply));
  std::vector<std::string> read;
  std::vector<Command> beats;
  for (const std::string& id : ids) {
    const std::string key = backend.prefix + "worker:" + id;
    if (written.contains(key)) continue;
    read.push_back(id);
    beats.push_back({"HGET", key, "last_heartbeat"});
  }
  std::vector<std::string> alive;
  if (beats.empty()) return alive;
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(beats));
  const std::int64_t cutoff = sat_sub(now, kWorkerLivenessMs);
  for (std::size_t i = 0; i < read.size(); ++i) {
    DROVEK_TRY_ASSIGN(const auto beat, optional_text(replies[i]));
    const auto at = beat ? parse_int64(*beat) : std::nullopt;
    if (at && *at >= cutoff) alive.push_back(read[i]);
  }
  std::sort(alive.begin(), alive.end());
  return alive;
}

CoreError earlier_workers_running(const std::vector<std::string>& workers) {
  std::string named;
  for (const std::string& id : workers) named += fmt::format("{}\"{}\"", named.empty() ? "" : ", ", id);
  const bool one = workers.size() == 1;
  return CoreError(ErrorKind::Config,
                   fmt::format("the store was written by an earlier version of drovek, whose {} {} still running "
                               "({} at most {} s old): stop {}, and every other process of that version, producers "
                               "included, before opening the store with this one; nothing was moved",
                               one ? "worker" : "workers", named + (one ? " is" : " are"),
                               one ? "its heartbeat is" : "their heartbeats are", kWorkerLivenessMs / 1000,
                               one ? "it" : "them"));
}

}  // namespace drovek::redis
