#include "core/storage/redis/job_store_script.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/storage/job_origin.hpp"
#include "core/storage/redis/job_codec.hpp"

namespace drovek::redis {

namespace {

// ARGV from `pos`: the job count, then per job: id, record, queue, task,
// created_at, pending score, unique key, debounce key ("" for none), the
// topic and subscription of a delivery job ("" and "" for another job),
// expires_at ("" for none), "1" when the caller refused one of its
// dependencies (else ""), "1" when its payload key was written before the
// script (else "0"), whether it has a namespace ("1" or "0") and the
// namespace, the dependency count and the dependencies.
//
// A dependency counts as waited for while it is live or is a job of the
// same call stored before it, as met once archived Complete; its namespace
// and status were checked by the caller, and nothing but a finish changes
// them. A job whose unique key has a live holder gets the holder, whatever
// its dependencies: in "store" mode that refuses the call with {"held",
// key, holder}, in "unique" mode it answers for the job. A refused
// dependency refuses the call with {"dependency", id}. A payload key
// written for a job that ends up without a record (refused, or its unique
// key held by another) is deleted by drop_unstored_payloads.
constexpr const char* kLua = R"lua(
local function read_jobs(pos)
  local jobs = {}
  local count = tonumber(ARGV[pos])
  pos = pos + 1
  for j = 1, count do
    local job = {id = ARGV[pos], json = ARGV[pos + 1], queue = ARGV[pos + 2], task = ARGV[pos + 3],
                 created = ARGV[pos + 4], score = ARGV[pos + 5], unique = ARGV[pos + 6],
                 debounce = ARGV[pos + 7], topic = ARGV[pos + 8], sub = ARGV[pos + 9],
                 expires = ARGV[pos + 10], refused = ARGV[pos + 11], payload = ARGV[pos + 12],
                 ns = ARGV[pos + 13] == '1' and ARGV[pos + 14] or nil, deps = {}}
    local deps = tonumber(ARGV[pos + 15])
    pos = pos + 16
    for d = 1, deps do
      job.deps[d] = ARGV[pos]
      pos = pos + 1
    end
    jobs[j] = job
  end
  return jobs
end

local function drop_unstored_payloads(jobs)
  for _, job in ipairs(jobs) do
    if job.payload == '1' and redis.call('EXISTS', K('job', job.id), R('archived', job.id)) == 0 then
      redis.call('DEL', K('job', job.id, 'payload'))
    end
  end
end

local function check_jobs(mode, jobs)
  local taken = {}
  local ours = {}
  for _, job in ipairs(jobs) do
    -- A unique enqueue tried again finds what its last attempt stored.
    if mode == 'unique' and (redis.call('EXISTS', K('job', job.id)) == 1 or
                             redis.call('EXISTS', R('archived', job.id)) == 1) then
      job.holder = job.id
    elseif job.unique ~= '' then
      local holder = taken[job.unique]
      if not holder then
        local named = redis.call('GET', K('jobs', 'unique', job.unique))
        if named and redis.call('EXISTS', K('job', named)) == 1 then holder = named end
      end
      if holder then
        if mode ~= 'unique' then return {'held', job.unique, holder} end
        job.holder = holder
      else
        taken[job.unique] = job.id
      end
    end
    if not job.holder then
      if job.refused == '1' then return {'dependency', ''} end
      job.awaiting = 0
      for _, d in ipairs(job.deps) do
        if ours[d] or redis.call('EXISTS', K('job', d)) == 1 then
          job.awaiting = job.awaiting + 1
        elseif redis.call('SISMEMBER', K('archived', 'status', '2'), d) == 0 then
          return {'dependency', d}
        end
      end
      ours[job.id] = true
    end
  end
  return nil
end

local function write_jobs(jobs)
  local holders = {}
  for j, job in ipairs(jobs) do
    holders[j] = job.holder or ''
    if not job.holder then
      local id = job.id
      redis.call('SET', K('job', id), job.json)
      redis.call('SADD', K('jobs', 'status', '0'), id)
      redis.call('SADD', K('jobs', 'by_queue', job.queue), id)
      redis.call('SADD', K('jobs', 'by_task', job.task), id)
      redis.call('ZADD', K('jobs', 'all'), '-' .. job.created, id)
      if job.unique ~= '' then redis.call('SET', K('jobs', 'unique', job.unique), id) end
      if job.debounce ~= '' then redis.call('ZADD', job.debounce, job.created, id) end
      if job.topic ~= '' then backlog_moves(job.topic, job.sub, id, '0', job.created) end
      if job.expires ~= '' then redis.call('ZADD', K('jobs', 'expiring'), job.expires, id) end
      if job.ns then count_stored(id, job.ns, job.queue) end
      for _, d in ipairs(job.deps) do
        redis.call('SADD', K('job', id, 'depends_on'), d)
        redis.call('SADD', K('job', d, 'dependents'), id)
      end
    end
  end
  return holders
end

local function place_jobs(jobs)
  local claimable = false
  for _, job in ipairs(jobs) do
    if not job.holder then
      if job.awaiting > 0 then
        local wait = K('job', job.id, 'awaiting')
        redis.call('HSET', wait, 'count', job.awaiting, 'queue', job.queue, 'score', job.score)
        if job.ns then redis.call('HSET', wait, 'namespace', job.ns) end
      else
        redis.call('ZADD', pending_key(job.queue, job.ns), job.score, job.id)
        claimable = true
      end
    end
  end
  if claimable then announce_work() end
end
)lua";

}  // namespace

CoreError dependency_not_found() {
  return {ErrorKind::DependencyNotFound, "dependency not found or already dead/cancelled"};
}

PreparedJob prepare_job(NewJob request) {
  std::vector<std::string> depends_on = request.depends_on;
  std::sort(depends_on.begin(), depends_on.end());
  depends_on.erase(std::unique(depends_on.begin(), depends_on.end()), depends_on.end());
  return {job_new(std::move(request)), std::move(depends_on)};
}

std::string job_store_lua() { return kLua; }

void append_store_args(const RedisBackend& backend, const std::vector<PreparedJob>& batch,
                       const std::vector<bool>& refused, std::vector<std::string>& args,
                       std::vector<Command>& payloads) {
  args.push_back(std::to_string(batch.size()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PreparedJob& prepared = batch[i];
    const Job& job = prepared.job;
    if (!job.payload.empty()) {
      payloads.push_back({"SET", payload_key(backend, job.id), std::string(job.payload.begin(), job.payload.end())});
    }
    const auto delivery = topic_fields_from_notes(job.notes);
    args.insert(args.end(),
                {job.id, encode_job(job), job.queue, job.task_name, std::to_string(job.created_at),
                 std::to_string(pending_score(job.priority, job.scheduled_at)), job.unique_key.value_or(""),
                 job.debounce_key ? debounce_key(backend, job.namespace_, *job.debounce_key) : std::string(),
                 delivery.topic.value_or(""), delivery.subscription_name.value_or(""),
                 job.expires_at ? std::to_string(*job.expires_at) : std::string(), refused[i] ? "1" : "",
                 job.payload.empty() ? "0" : "1", job.namespace_ ? "1" : "0", job.namespace_.value_or(""),
                 std::to_string(prepared.depends_on.size())});
    args.insert(args.end(), prepared.depends_on.begin(), prepared.depends_on.end());
  }
}

std::optional<CoreError> store_refusal(const Reply& reply, bool single) {
  if (reply.kind != Reply::Kind::Array || reply.elements.empty()) return std::nullopt;
  const std::string& answer = reply.elements[0].text;
  if (answer == "dependency") return dependency_not_found();
  if (answer == "held" && reply.elements.size() == 3) {
    const std::string held =
        fmt::format("unique key '{}' is held by job {}", reply.elements[1].text, reply.elements[2].text);
    return CoreError::invalid_input(single ? held : held + "; nothing of the batch was stored");
  }
  return std::nullopt;
}

}  // namespace drovek::redis
