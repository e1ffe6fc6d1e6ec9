#include "core/workflows/redis/run_listings.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <tuple>

#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/workflows/redis/keys.hpp"
#include "core/workflows/redis/runs.hpp"

namespace drovek::workflows::redis_wf {

namespace {

// Runs read per pipeline while a page fills.
constexpr std::size_t kReadBatch = 256;

struct Entry {
  std::int64_t created_at = 0;
  std::string id;
};

bool newer(const Entry& a, const Entry& b) { return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id); }

// A score as the server writes it: plain digits, or the exponent form it
// may choose for a large one.
Result<std::int64_t> score_of(const std::string& text) {
  if (const auto whole = redis::parse_int64(text)) return *whole;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    return CoreError::redis("unexpected score in a run index: " + text);
  }
  return static_cast<std::int64_t>(value);
}

// A ZRANGE ... WITHSCORES reply as entries.
Result<std::vector<Entry>> scored(const redis::Reply& reply) {
  DROVEK_TRY_ASSIGN(const auto flat, redis::texts(reply));
  std::vector<Entry> entries;
  entries.reserve(flat.size() / 2);
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    DROVEK_TRY_ASSIGN(const std::int64_t score, score_of(flat[i + 1]));
    entries.push_back({score, flat[i]});
  }
  return entries;
}

redis::Command scored_members(std::string key) { return {"ZRANGE", std::move(key), "0", "-1", "WITHSCORES"}; }

// KEYS: the watched runs, their filled mark, the failed runs, the cancelled
// runs. The watched runs, scored; a store written before runs were watched
// first takes in its failed and cancelled runs, once.
const redis::Script kWatchedScript(R"lua(
if redis.call('EXISTS', KEYS[2]) == 0 then
  redis.call('ZUNIONSTORE', KEYS[1], 3, KEYS[1], KEYS[3], KEYS[4], 'AGGREGATE', 'MAX')
  redis.call('SET', KEYS[2], '1')
end
return redis.call('ZRANGE', KEYS[1], 0, -1, 'WITHSCORES')
)lua");

Result<std::vector<Entry>> watched_entries(redis::Connection& connection, const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(connection, kWatchedScript,
                                      {watched_runs_key(backend), watched_runs_filled_key(backend),
                                       runs_by_state_key(backend, run_state_display(WorkflowRunState::Failed)),
                                       runs_by_state_key(backend, run_state_display(WorkflowRunState::Cancelled))},
                                      {}));
  return scored(reply);
}

// Every run id the filter's index holds, newest first.
Result<std::vector<Entry>> index_entries(redis::Connection& connection, const Scope& scope, const RunFilter& filter) {
  const auto& backend = scope.backend;
  std::vector<redis::Command> reads;
  if (filter.watched) {
    // The watched runs are few; a state filter is applied to their records.
    DROVEK_TRY_ASSIGN(auto entries, watched_entries(connection, backend));
    std::sort(entries.begin(), entries.end(), newer);
    return entries;
  }
  if (filter.definition_name) {
    DROVEK_TRY_ASSIGN(const auto reply,
                      connection.command({"ZRANGE", definitions_by_name_key(backend, *filter.definition_name), "0", "-1"}));
    DROVEK_TRY_ASSIGN(const auto definition_ids, redis::texts(reply));
    for (const auto& id : definition_ids) reads.push_back(scored_members(runs_by_definition_key(backend, id)));
  } else if (filter.state) {
    reads.push_back(scored_members(runs_by_state_key(backend, run_state_display(*filter.state))));
  } else {
    reads.push_back(scored_members(all_runs_key(backend)));
  }
  std::vector<Entry> entries;
  if (reads.empty()) return entries;
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(reads));
  for (const auto& reply : replies) {
    DROVEK_TRY_ASSIGN(auto some, scored(reply));
    std::move(some.begin(), some.end(), std::back_inserter(entries));
  }
  std::sort(entries.begin(), entries.end(), newer);
  return entries;
}

// The runs of `entries`, in order, that belong to the store and match the
// filter's state: `skip` of them passed over, then up to `take` kept.
Result<std::vector<WorkflowRun>> page(redis::Connection& connection, const Scope& scope, const RunFilter& filter,
                                      const std::vector<Entry>& entries, std::int64_t skip, std::int64_t take) {
  std::vector<WorkflowRun> runs;
  std::size_t next = 0;
  // Without a namespace or a state to filter by, every indexed id is a run
  // that qualifies (runs are never deleted): the skipped ones need no read.
  if (!scope.namespace_ && !filter.state) {
    next = static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(entries.size())));
    skip = 0;
  }
  while (next < entries.size() && static_cast<std::int64_t>(runs.size()) < take) {
    std::vector<std::string> ids;
    for (; next < entries.size() && ids.size() < kReadBatch; ++next) ids.push_back(entries[next].id);
    DROVEK_TRY_ASSIGN(auto batch, read_runs(connection, scope, ids));
    for (auto& run : batch) {
      if (filter.state && run.state != *filter.state) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      runs.push_back(std::move(run));
      if (static_cast<std::int64_t>(runs.size()) == take) break;
    }
  }
  return runs;
}

}  // namespace

Result<std::vector<WorkflowRun>> list_runs(const Scope& scope, const RunFilter& filter, std::int64_t limit,
                                           std::int64_t offset) {
  if (limit <= 0) return std::vector<WorkflowRun>();
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const auto entries, reported(index_entries(*connection, scope, filter)));
  return reported(page(*connection, scope, filter, entries, std::max<std::int64_t>(offset, 0), limit));
}

Result<std::vector<WorkflowRun>> list_runs_after(const Scope& scope, const RunFilter& filter, std::int64_t limit,
                                                 const std::optional<RunCursor>& after) {
  if (limit <= 0) return std::vector<WorkflowRun>();
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(auto entries, reported(index_entries(*connection, scope, filter)));
  if (after) {
    const Entry cursor{after->created_at, after->id};
    std::erase_if(entries, [&](const Entry& entry) { return !newer(cursor, entry); });
  }
  return reported(page(*connection, scope, filter, entries, 0, limit));
}

Result<std::vector<WorkflowRun>> list_child_runs(const Scope& scope, const std::string& parent_run_id) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const auto reply,
                    reported(connection->command({"SMEMBERS", children_key(scope.backend, parent_run_id)})));
  DROVEK_TRY_ASSIGN(const auto ids, reported(redis::texts(reply)));
  return read_runs(*connection, scope, ids);
}

}  // namespace drovek::workflows::redis_wf
