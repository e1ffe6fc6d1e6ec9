#include "core/storage/redis/store_layout.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/earlier_workers.hpp"
#include "core/storage/redis/layout_marks.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/storage/redis/pending_layout.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/set_aside.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// An unmarked store that live workers of this layout work, and none of an
// earlier version, was emptied under them (or lost its marks): all it
// holds is what they and this version's producers wrote since, of this
// layout, so it is marked so without moving anything. True when marked so.
// Its namespaces' counts are still walked: what its sets hold is not
// vouched for by anything written since.
Result<bool> mark_emptied_store(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto alive, redis::live_workers_by_layout(*connection, backend, now_ms(), {}));
  if (alive.of_this_layout == 0 || !alive.earlier.empty()) return false;
  DROVEK_TRY(connection->pipeline(redis::written_mark_commands(backend)));
  return true;
}

}  // namespace

Status redis_update_layout(const RedisBackend& backend) {
  std::int64_t found = 0;
  {
    DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
    // One read: EXISTS counts a key once per time it is named, so the three
    // marks count 0 to 3 and jobs:set_aside, named four times, 0 or 4.
    const std::string noted = redis_key(backend, {"jobs", "set_aside"});
    redis::Command exists{"EXISTS"};
    for (std::string& mark : redis::layout_marks(backend)) exists.push_back(std::move(mark));
    exists.insert(exists.end(), {noted, noted, noted, noted});
    DROVEK_TRY_ASSIGN(const auto reply, connection->command(exists));
    DROVEK_TRY_ASSIGN(found, redis::integer(reply));
  }
  if (found % 4 != 3) {
    DROVEK_TRY_ASSIGN(const bool emptied, mark_emptied_store(backend));
    if (!emptied) {
      DROVEK_TRY(redis_escape_names_in_keys(backend));
      DROVEK_TRY(redis_split_pending_by_namespace(backend));
    }
    DROVEK_TRY(redis_count_namespaces(backend));
  }
  if (found >= 4) return redis::set_aside_noted_records(backend);
  return {};
}

}  // namespace drovek
