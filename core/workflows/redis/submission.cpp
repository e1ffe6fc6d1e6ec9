#include "core/workflows/redis/submission.hpp"

#include <fmt/format.h>

#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_store_script.hpp"
#include "core/storage/redis/script.hpp"
#include "core/workflows/redis/codec.hpp"
#include "core/workflows/redis/keys.hpp"
#include "core/workflows/run_jobs.hpp"

namespace drovek::workflows::redis_wf {

namespace {

// KEYS: the run's hash, every run, its state's set, its definition's set,
// its node set, each node's hash, then its parent's children and its
// parent's hash (both only with a parent). ARGV: the key prefix; "1" and
// the namespace, or "0" and ""; the run id; created_at; "1" with a parent;
// the count of the run's field arguments and those arguments; the node
// count and per node its name, the count of its field arguments and those
// arguments; then the jobs as read_jobs reads them.
//
// Everything is checked before anything is written, and the jobs join
// their queues last: a job is never claimable before its run and node
// exist. Answers {"stored"}, {"parent"} (the parent is not the store's),
// {"taken"} (the run id is), {"node", i} (node i exists or is named twice)
// or a refusal of check_jobs.
const redis::Script kSubmissionScript = redis::job_script(redis::job_store_lua() + R"lua(
local has_ns, ns = ARGV[2] == '1', ARGV[3]
local run_id, created = ARGV[4], ARGV[5]
local with_parent = ARGV[6] == '1'
local run_last = 7 + tonumber(ARGV[7])
local pos = run_last + 1
local node_count = tonumber(ARGV[pos])
pos = pos + 1
local nodes = {}
for i = 1, node_count do
  local count = tonumber(ARGV[pos + 1])
  nodes[i] = {ARGV[pos], pos + 2, pos + 1 + count}
  pos = pos + 2 + count
end
local jobs = read_jobs(pos)
local function refuse(answer)
  drop_unstored_payloads(jobs)
  return answer
end
if with_parent and has_ns and redis.call('HGET', KEYS[7 + node_count], 'namespace') ~= ns then
  return refuse({'parent'})
end
if redis.call('EXISTS', KEYS[1]) == 1 then return refuse({'taken'}) end
local seen = {}
for i = 1, node_count do
  local key = KEYS[5 + i]
  if seen[key] or redis.call('EXISTS', key) == 1 then return refuse({'node', i}) end
  seen[key] = true
end
local refusal = check_jobs('store', jobs)
if refusal then return refuse(refusal) end
write_jobs(jobs)
for i, node in ipairs(nodes) do
  redis.call('HSET', KEYS[5 + i], unpack(ARGV, node[2], node[3]))
  redis.call('SADD', KEYS[5], node[1])
end
redis.call('HSET', KEYS[1], unpack(ARGV, 8, run_last))
if with_parent then redis.call('SADD', KEYS[6 + node_count], run_id) end
for i = 2, 4 do redis.call('ZADD', KEYS[i], created, run_id) end
place_jobs(jobs)
return {'stored'}
)lua");

CoreError unexpected_reply() { return CoreError::invalid_input("unexpected reply of the run submission script"); }

}  // namespace

Result<std::vector<std::string>> insert_submitted_run(const Scope& scope, const WorkflowRun& run,
                                                      std::vector<WorkflowNode> nodes, std::vector<RunJob> jobs) {
  std::vector<redis::PreparedJob> batch;
  DROVEK_TRY_ASSIGN(std::vector<std::string> ids,
                    make_run_jobs(run.id, nodes, std::move(jobs), [&](NewJob job) -> Result<std::string> {
                      batch.push_back(redis::prepare_job(std::move(job)));
                      return batch.back().job.id;
                    }));
  const auto& backend = scope.backend;
  std::vector<std::string> keys{run_key(backend, run.id), all_runs_key(backend),
                                runs_by_state_key(backend, run_state_display(run.state)),
                                runs_by_definition_key(backend, run.definition_id), run_nodes_key(backend, run.id)};
  for (const WorkflowNode& node : nodes) keys.push_back(node_key(backend, run.id, node.node_name));
  if (run.parent_run_id) {
    keys.push_back(children_key(backend, *run.parent_run_id));
    keys.push_back(run_key(backend, *run.parent_run_id));
  }
  std::vector<std::string> args{backend.prefix};
  for (std::string& arg : namespace_args(scope)) args.push_back(std::move(arg));
  args.push_back(run.id);
  args.push_back(std::to_string(run.created_at));
  args.emplace_back(run.parent_run_id ? "1" : "0");
  std::vector<std::string> fields = run_fields(run, scope.namespace_);
  args.push_back(std::to_string(fields.size()));
  for (std::string& field : fields) args.push_back(std::move(field));
  args.push_back(std::to_string(nodes.size()));
  for (const WorkflowNode& node : nodes) {
    fields = node_fields(node);
    args.push_back(node.node_name);
    args.push_back(std::to_string(fields.size()));
    for (std::string& field : fields) args.push_back(std::move(field));
  }
  std::vector<redis::Command> payloads;
  redis::append_store_args(backend, batch, std::vector<bool>(batch.size(), false), args, payloads);

  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const redis::Reply reply,
                    reported(redis::run_script_after(*connection, payloads, kSubmissionScript, keys, args)));
  if (auto refusal = redis::store_refusal(reply, false)) return std::move(*refusal);
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.empty()) return unexpected_reply();
  const std::string& answer = reply.elements[0].text;
  if (answer == "stored") return ids;
  if (answer == "parent") return CoreError::invalid_input("parent workflow run not found: " + *run.parent_run_id);
  if (answer == "taken") return CoreError::invalid_input("workflow run id already taken: " + run.id);
  if (answer == "node" && reply.elements.size() == 2) {
    const std::int64_t index = reply.elements[1].integer;
    if (index >= 1 && index <= static_cast<std::int64_t>(nodes.size())) {
      const WorkflowNode& refused = nodes[static_cast<std::size_t>(index - 1)];
      return CoreError::invalid_input(
          fmt::format("node '{}' already exists in workflow run {}", refused.node_name, run.id));
    }
  }
  return unexpected_reply();
}

}  // namespace drovek::workflows::redis_wf
