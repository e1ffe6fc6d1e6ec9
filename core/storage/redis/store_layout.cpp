#include "core/storage/redis/store_layout.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/storage/redis/pending_layout.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/set_aside.hpp"

namespace drovek {

Status redis_update_layout(const RedisBackend& backend) {
  std::int64_t found = 0;
  {
    DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
    // One read: EXISTS counts a key once per time it is named, so the three
    // marks count 0 to 3 and jobs:set_aside, named four times, 0 or 4.
    const std::string noted = redis_key(backend, {"jobs", "set_aside"});
    DROVEK_TRY_ASSIGN(const auto reply,
                      connection->command({"EXISTS", redis_names_escaped_key(backend),
                                           redis::pending_split_key(backend), redis_namespaces_counted_key(backend),
                                           noted, noted, noted, noted}));
    DROVEK_TRY_ASSIGN(found, redis::integer(reply));
  }
  if (found % 4 != 3) {
    DROVEK_TRY(redis_escape_names_in_keys(backend));
    DROVEK_TRY(redis_split_pending_by_namespace(backend));
    DROVEK_TRY(redis_count_namespaces(backend));
  }
  if (found >= 4) return redis::set_aside_noted_records(backend);
  return {};
}

}  // namespace drovek
