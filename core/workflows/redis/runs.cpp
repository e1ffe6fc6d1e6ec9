#include "core/workflows/redis/runs.hpp"

#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/workflows/redis/codec.hpp"
#include "core/workflows/redis/keys.hpp"

namespace drovek::workflows::redis_wf {

namespace {

// KEYS: the run's hash, every run, its state's set, its definition's set,
// its parent's children and its parent's hash (both only with a parent).
// ARGV: the namespace pair; the run id; created_at; "1" with a parent; the
// hash's fields and values. 1 stored, 0 id taken, -1 parent not the store's.
const redis::Script kInsertScript(std::string(kForeignLua) + R"lua(
if ARGV[5] == '1' and foreign(KEYS[6]) then return -1 end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], unpack(ARGV, 6))
if ARGV[5] == '1' then redis.call('SADD', KEYS[5], ARGV[3]) end
for i = 2, 4 do redis.call('ZADD', KEYS[i], ARGV[4], ARGV[3]) end
return 1
)lua");

// KEYS: the run's hash, and the watched runs when the new state joins the
// watch. ARGV: the namespace pair; the start of the state sets' keys; the run id; the new state; "1" and the error to write it,
// "0" to clear it; completed_at to write, or "" to keep it; "1" to move from
// any state, else "0" followed by the states it may leave. The state sets are named on the server because the
// old state is only known there. 1 when the run changed.
const redis::Script kStateScript(std::string(kForeignLua) + R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 or foreign(KEYS[1]) then return 0 end
local old = redis.call('HGET', KEYS[1], 'state')
if ARGV[9] ~= '1' then
  local allowed = false
  for i = 10, #ARGV do
    if ARGV[i] == old then allowed = true end
  end
  if not allowed then return 0 end
end
redis.call('HSET', KEYS[1], 'state', ARGV[5])
if ARGV[6] == '1' then
  redis.call('HSET', KEYS[1], 'error', ARGV[7])
else
  redis.call('HDEL', KEYS[1], 'error')
end
if ARGV[8] ~= '' then redis.call('HSET', KEYS[1], 'completed_at', ARGV[8]) end
local created_at = redis.call('HGET', KEYS[1], 'created_at')
if old ~= ARGV[5] then
  if old then redis.call('ZREM', ARGV[3] .. old, ARGV[4]) end
  redis.call('ZADD', ARGV[3] .. ARGV[5], created_at, ARGV[4])
end
if KEYS[2] then redis.call('ZADD', KEYS[2], created_at, ARGV[4]) end
return 1
)lua");

// KEYS: the run's hash, the watched runs. ARGV: the namespace pair, the run id.
const redis::Script kUnwatchScript(std::string(kForeignLua) + R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 and foreign(KEYS[1]) then return 0 end
return redis.call('ZREM', KEYS[2], ARGV[3])
)lua");

// KEYS: the run's hash. ARGV: the namespace pair, the instant.
const redis::Script kCompletedAtScript(std::string(kForeignLua) + R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 or foreign(KEYS[1]) then return 0 end
redis.call('HSET', KEYS[1], 'completed_at', ARGV[3])
return 1
)lua");

// The run in `fields`, unless the hash is empty or not the store's.
Result<std::optional<WorkflowRun>> run_of(const Scope& scope, const Fields& fields) {
  if (fields.empty()) return std::optional<WorkflowRun>();
  if (scope.namespace_) {
    const auto found = fields.find("namespace");
    if (found == fields.end() || found->second != *scope.namespace_) return std::optional<WorkflowRun>();
  }
  DROVEK_TRY_ASSIGN(WorkflowRun run, decode_run(fields));
  return std::optional<WorkflowRun>(std::move(run));
}

}  // namespace

Result<bool> check_run_namespace(const Scope& scope, const std::string& run_id) {
  if (!scope.namespace_) return false;
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const auto reply, reported(connection->command({"HGET", run_key(scope.backend, run_id), "namespace"})));
  DROVEK_TRY_ASSIGN(const auto stored, reported(redis::optional_text(reply)));
  return stored != scope.namespace_;
}

Status insert_run(const Scope& scope, const WorkflowRun& run) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  const auto& backend = scope.backend;
  std::vector<std::string> keys{run_key(backend, run.id), all_runs_key(backend),
                                runs_by_state_key(backend, run_state_display(run.state)),
                                runs_by_definition_key(backend, run.definition_id)};
  if (run.parent_run_id) {
    keys.push_back(children_key(backend, *run.parent_run_id));
    keys.push_back(run_key(backend, *run.parent_run_id));
  }
  auto args = namespace_args(scope);
  args.push_back(run.id);
  args.push_back(std::to_string(run.created_at));
  args.emplace_back(run.parent_run_id ? "1" : "0");
  for (auto& field : run_fields(run, scope.namespace_)) args.push_back(std::move(field));
  DROVEK_TRY_ASSIGN(const auto reply, reported(redis::run_script(*connection, kInsertScript, keys, args)));
  DROVEK_TRY_ASSIGN(const auto outcome, reported(redis::integer(reply)));
  if (outcome == -1) return CoreError::invalid_input("parent workflow run not found: " + *run.parent_run_id);
  if (outcome == 0) return CoreError::invalid_input("workflow run id already taken: " + run.id);
  return {};
}

Result<std::optional<WorkflowRun>> get_run(const Scope& scope, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const auto reply, reported(connection->command({"HGETALL", run_key(scope.backend, run_id)})));
  DROVEK_TRY_ASSIGN(const Fields fields, reported(read_hash(reply)));
  return run_of(scope, fields);
}

Result<std::vector<WorkflowRun>> read_runs(redis::Connection& connection, const Scope& scope,
                                           const std::vector<std::string>& ids) {
  std::vector<WorkflowRun> runs;
  if (ids.empty()) return runs;
  std::vector<redis::Command> reads;
  reads.reserve(ids.size());
  for (const auto& id : ids) reads.push_back({"HGETALL", run_key(scope.backend, id)});
  DROVEK_TRY_ASSIGN(const auto replies, reported(connection.pipeline(reads)));
  for (const auto& reply : replies) {
    DROVEK_TRY_ASSIGN(const Fields fields, reported(read_hash(reply)));
    DROVEK_TRY_ASSIGN(auto run, run_of(scope, fields));
    if (run) runs.push_back(std::move(*run));
  }
  return runs;
}

Result<bool> change_run_state(const Scope& scope, const std::string& run_id,
                              std::optional<std::span<const WorkflowRunState>> leaving, WorkflowRunState state,
                              const std::optional<std::string>& error, std::optional<std::int64_t> completed_at) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  auto args = namespace_args(scope);
  args.push_back(runs_by_state_key_start(scope.backend));
  args.push_back(run_id);
  args.emplace_back(run_state_display(state));
  args.emplace_back(error ? "1" : "0");
  args.push_back(error.value_or(""));
  args.push_back(completed_at ? std::to_string(*completed_at) : std::string());
  args.emplace_back(leaving ? "0" : "1");
  if (leaving) {
    for (const WorkflowRunState from : *leaving) args.emplace_back(run_state_display(from));
  }
  std::vector<std::string> keys{run_key(scope.backend, run_id)};
  if (joins_watch(state)) keys.push_back(watched_runs_key(scope.backend));
  return reported(redis::run_script_flag(*connection, kStateScript, keys, args));
}

Status set_run_completed_at(const Scope& scope, const std::string& run_id, std::int64_t at) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  auto args = namespace_args(scope);
  args.push_back(std::to_string(at));
  DROVEK_TRY(reported(redis::run_script(*connection, kCompletedAtScript, {run_key(scope.backend, run_id)}, args)));
  return {};
}

Status unwatch_run(const Scope& scope, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  auto args = namespace_args(scope);
  args.push_back(run_id);
  DROVEK_TRY(reported(redis::run_script(*connection, kUnwatchScript,
                                        {run_key(scope.backend, run_id), watched_runs_key(scope.backend)}, args)));
  return {};
}

}  // namespace drovek::workflows::redis_wf
