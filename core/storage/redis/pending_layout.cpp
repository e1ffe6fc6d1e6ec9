#include "core/storage/redis/pending_layout.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

constexpr const char* kChunk = "500";

// ARGV: prefix, then Pending ids. Answers nothing. A record that does not
// read is left where it is: the store must still open.
const redis::Script kSplitScript = redis::job_script(R"lua(
for i = 2, #ARGV do
  local id = ARGV[i]
  local json = redis.call('GET', K('job', id))
  local read, rec = pcall(cjson.decode, json or '')
  local ns = read and type(rec) == 'table' and opt(rec.namespace)
  if ns then
    local shared = K('queue', rec.queue, 'pending')
    local score = redis.call('ZSCORE', shared, id)
    if score then
      redis.call('ZADD', pending_of(rec), score, id)
      redis.call('ZREM', shared, id)
    end
    local wait = K('job', id, 'awaiting')
    if redis.call('EXISTS', wait) == 1 then redis.call('HSET', wait, 'namespace', ns) end
  end
end
)lua");

}  // namespace

Status redis_split_pending_by_namespace(const RedisBackend& backend) {
  const std::string done = redis::pending_split_key(backend);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto marked, connection->command({"EXISTS", done}));
  DROVEK_TRY_ASSIGN(const auto already, redis::integer(marked));
  if (already == 1) return {};
  // Every job that was Pending before the walk and still is gets visited;
  // jobs stored meanwhile already wait in their own set.
  const std::string pending = redis::status_set_key(backend, JobStatus::Pending);
  std::string cursor = "0";
  do {
    DROVEK_TRY_ASSIGN(const auto page, connection->command({"SSCAN", pending, cursor, "COUNT", kChunk}));
    if (page.kind != redis::Reply::Kind::Array || page.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a cursor and members");
    }
    DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(page.elements[0]));
    DROVEK_TRY_ASSIGN(auto ids, redis::texts(page.elements[1]));
    if (!ids.empty()) {
      ids.insert(ids.begin(), backend.prefix);
      DROVEK_TRY(redis::run_script(*connection, kSplitScript, {}, ids));
    }
    cursor = next.value_or("0");
  } while (cursor != "0");
  DROVEK_TRY(connection->command({"SET", done, "1"}));
  return {};
}

}  // namespace drovek
