#include "core/storage/redis/store_layout.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/storage/redis/pending_layout.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

Status redis_update_layout(const RedisBackend& backend) {
  {
    DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
    DROVEK_TRY_ASSIGN(const auto marked,
                      connection->command({"EXISTS", redis_names_escaped_key(backend),
                                           redis::pending_split_key(backend), redis_namespaces_counted_key(backend)}));
    DROVEK_TRY_ASSIGN(const auto done, redis::integer(marked));
    if (done == 3) return {};
  }
  DROVEK_TRY(redis_escape_names_in_keys(backend));
  DROVEK_TRY(redis_split_pending_by_namespace(backend));
  return redis_count_namespaces(backend);
}

}  // namespace drovek
