/*
 * Finds which registered workers are still beating and sorts them by the layout their hash
 * records, then words the refusal that names the earlier ones. The ids come from the workers:all
 * set, and the heartbeat and layout of each candidate key are read in one pipeline. The function
 * only reads, so it can run before anything in the store is moved.
 */
#include "core/storage/redis/earlier_workers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/storage/redis/layout_marks.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/worker_registration.hpp"
#include "core/time.hpp"

namespace drovek::redis {

Result<LiveWorkers> live_workers_by_layout(Connection& connection, const RedisBackend& backend, std::int64_t now,
                                           const std::set<std::string>& written) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"SMEMBERS", redis_key(backend, {"workers", "all"})}));
  DROVEK_TRY_ASSIGN(const auto ids, texts(reply));
  // A worker beats under its id as it stood in a store of the earlier
  // layout, and under its escaped id in one of this layout (one emptied
  // under this version's workers, or one a version before the count sets
  // wrote): each id is read under both where they differ.
  std::vector<const std::string*> read;
  // Kept in step with read: beats[i] asks about the worker *read[i] points to. The pointers lead
  // into ids, which stays unchanged until the end.
  std::vector<Command> beats;
  for (const std::string& id : ids) {
    const std::string as_stood = backend.prefix + "worker:" + id;
    const std::string escaped = redis_key(backend, {"worker", id});
    for (const std::string* key : {&as_stood, &escaped}) {
      // An id that escaping leaves alone has one key for both forms and is asked about once. Keys
      // in written are left out, so what the move put there is not taken for a sign of life.
      if (written.contains(*key) || (key == &escaped && escaped == as_stood)) continue;
      read.push_back(&id);
      beats.push_back({"HMGET", *key, "last_heartbeat", std::string(kLayoutField)});
    }
  }
  LiveWorkers alive;
  if (beats.empty()) return alive;
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(beats));
  // The subtraction saturates instead of wrapping around. A beat exactly at the cutoff still
  // counts as alive.
  const std::int64_t cutoff = sat_sub(now, kWorkerLivenessMs);
  std::set<std::string> earlier;
  std::set<std::string> current;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (replies[i].kind != Reply::Kind::Array || replies[i].elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a worker's heartbeat and layout");
    }
    DROVEK_TRY_ASSIGN(const auto beat, optional_text(replies[i].elements[0]));
    DROVEK_TRY_ASSIGN(const auto layout, optional_text(replies[i].elements[1]));
    const auto at = beat ? parse_int64(*beat) : std::nullopt;
    // A missing heartbeat, or one that is not a number, counts as no sign of life.
    if (!at || *at < cutoff) continue;
    (keeps_this_layout(layout) ? current : earlier).insert(*read[i]);
  }
  // An id alive under both of its keys with different layouts counts as earlier alone, so that it
  // still holds the open back and is not counted twice.
  for (const std::string& id : earlier) current.erase(id);
  alive.earlier.assign(earlier.begin(), earlier.end());
  alive.of_this_layout = current.size();
  return alive;
}

// Ids are quoted and joined by commas, and the wording follows their number: one id gives "worker
// "a" is", two give "workers "a", "b" are".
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
