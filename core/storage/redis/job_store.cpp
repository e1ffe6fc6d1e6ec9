#include "core/storage/redis/job_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/storage/job_origin.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

constexpr int kUniqueAttempts = 3;

CoreError dependency_not_found() {
  return {ErrorKind::DependencyNotFound, "dependency not found or already dead/cancelled"};
}

struct PreparedJob {
  Job job;
  std::vector<std::string> depends_on;
};

std::vector<PreparedJob> prepare_all(std::vector<NewJob> requests) {
  std::vector<PreparedJob> batch;
  batch.reserve(requests.size());
  for (NewJob& request : requests) {
    // An edge named twice would be counted twice but released once.
    std::vector<std::string> depends_on = request.depends_on;
    std::sort(depends_on.begin(), depends_on.end());
    depends_on.erase(std::unique(depends_on.begin(), depends_on.end()), depends_on.end());
    batch.push_back({job_new(std::move(request)), std::move(depends_on)});
  }
  return batch;
}

// ARGV: prefix, mode ("store" or "unique"), the job count, then per job: id,
// record, queue, task, created_at, pending score, unique key, debounce key
// ("" for none), the topic and subscription of a delivery job ("" and "" for
// another job), expires_at ("" for none), "1" when the caller refused one of
// its dependencies (else ""), "1" when its payload key was written before
// the script (else "0"), whether it has a namespace ("1" or "0") and the
// namespace, the dependency count and the dependencies. Everything is
// checked before anything is written. A dependency counts as waited for
// while it is live, as met once archived Complete; its namespace and status
// were checked by the caller, and nothing but a finish changes them. A job
// whose unique key has a live holder gets the holder, whatever its
// dependencies.
// Answers {"held", key, holder}, {"dependency", id} or {"stored", holders}
// with one holder id per job ("" for a job stored). A payload key written
// for a job that ends up without a record (refused, or its unique key
// held by another) is deleted.
const redis::Script& store_script() {
  static const redis::Script script = redis::job_script(R"lua(
local mode = ARGV[2]
local jobs = {}
local pos = 4
for j = 1, tonumber(ARGV[3]) do
  local job = {id = ARGV[pos], json = ARGV[pos + 1], queue = ARGV[pos + 2], task = ARGV[pos + 3],
               created = ARGV[pos + 4], score = ARGV[pos + 5], unique = ARGV[pos + 6],
               debounce = ARGV[pos + 7], topic = ARGV[pos + 8], sub = ARGV[pos + 9],
               expires = ARGV[pos + 10], refused = ARGV[pos + 11], payload = ARGV[pos + 12],
               ns = ARGV[pos + 13] == '1' and ARGV[pos + 14] or nil, deps = {}}
  local count = tonumber(ARGV[pos + 15])
  pos = pos + 16
  for d = 1, count do
    job.deps[d] = ARGV[pos]
    pos = pos + 1
  end
  jobs[j] = job
end
local function drop_unstored_payloads()
  for _, job in ipairs(jobs) do
    if job.payload == '1' and redis.call('EXISTS', K('job', job.id), R('archived', job.id)) == 0 then
      redis.call('DEL', K('job', job.id, 'payload'))
    end
  end
end
local taken = {}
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
      if mode ~= 'unique' then
        drop_unstored_payloads()
        return {'held', job.unique, holder}
      end
      job.holder = holder
    else
      taken[job.unique] = job.id
    end
  end
  if not job.holder then
    if job.refused == '1' then
      drop_unstored_payloads()
      return {'dependency', ''}
    end
    job.awaiting = 0
    for _, d in ipairs(job.deps) do
      if redis.call('EXISTS', K('job', d)) == 1 then
        job.awaiting = job.awaiting + 1
      elseif redis.call('SISMEMBER', K('archived', 'status', '2'), d) == 0 then
        drop_unstored_payloads()
        return {'dependency', d}
      end
    end
  end
end
local holders = {}
local claimable = false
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
    for _, d in ipairs(job.deps) do
      redis.call('SADD', K('job', id, 'depends_on'), d)
      redis.call('SADD', K('job', d, 'dependents'), id)
    end
    if job.awaiting > 0 then
      local wait = K('job', id, 'awaiting')
      redis.call('HSET', wait, 'count', job.awaiting, 'queue', job.queue, 'score', job.score)
      if job.ns then redis.call('HSET', wait, 'namespace', job.ns) end
    else
      redis.call('ZADD', pending_key(job.queue, job.ns), job.score, id)
      claimable = true
    end
  end
end
drop_unstored_payloads()
if claimable then announce_work() end
return {'stored', holders}
)lua");
  return script;
}

// What the server may not see: a dependency must be of the job's own
// namespace and able to complete (live) or completed (archived). Per job of
// the batch, whether it names one that is not.
Result<std::vector<bool>> refused_dependencies(const RedisBackend& backend, redis::Connection& connection,
                                               const std::vector<PreparedJob>& batch) {
  std::map<std::pair<std::string, std::optional<std::string>>, bool> usable;
  std::vector<bool> refused;
  refused.reserve(batch.size());
  for (const PreparedJob& prepared : batch) {
    bool any = false;
    for (const std::string& dependency : prepared.depends_on) {
      auto [known, fresh] = usable.try_emplace({dependency, prepared.job.namespace_}, false);
      if (fresh) {
        DROVEK_TRY_ASSIGN(const auto found, redis::read_job(backend, connection, dependency, redis::JobBytes::Skip));
        known->second = found && found->namespace_ == prepared.job.namespace_ &&
                        (found->status == JobStatus::Pending || found->status == JobStatus::Running ||
                         found->status == JobStatus::Complete);
      }
      any = any || !known->second;
    }
    refused.push_back(any);
  }
  return refused;
}

std::optional<std::string> shared_unique_key(const std::vector<PreparedJob>& batch) {
  std::set<std::string> seen;
  for (const PreparedJob& prepared : batch) {
    if (prepared.job.unique_key && !seen.insert(*prepared.job.unique_key).second) return prepared.job.unique_key;
  }
  return std::nullopt;
}

struct Stored {
  // One per job: the holder of its unique key, or "" for a job stored.
  std::vector<std::string> holders;
};

// `refused`: per job, whether the caller refused one of its dependencies;
// such a job is stored by no mode, and only a live holder of its unique key
// answers for it.
Result<Stored> run_store(const RedisBackend& backend, redis::Connection& connection,
                         const std::vector<PreparedJob>& batch, const std::vector<bool>& refused, bool unique_mode,
                         bool single) {
  std::vector<std::string> args{backend.prefix, unique_mode ? "unique" : "store", std::to_string(batch.size())};
  // The payloads go as plain writes before the script, which never sees
  // their bytes.
  std::vector<redis::Command> payloads;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PreparedJob& prepared = batch[i];
    const Job& job = prepared.job;
    if (!job.payload.empty()) {
      payloads.push_back({"SET", redis::payload_key(backend, job.id), std::string(job.payload.begin(), job.payload.end())});
    }
    const auto delivery = topic_fields_from_notes(job.notes);
    args.insert(args.end(),
                {job.id, redis::encode_job(job), job.queue, job.task_name, std::to_string(job.created_at),
                 std::to_string(redis::pending_score(job.priority, job.scheduled_at)), job.unique_key.value_or(""),
                 job.debounce_key ? redis::debounce_key(backend, job.namespace_, *job.debounce_key) : std::string(),
                 delivery.topic.value_or(""), delivery.subscription_name.value_or(""),
                 job.expires_at ? std::to_string(*job.expires_at) : std::string(), refused[i] ? "1" : "",
                 job.payload.empty() ? "0" : "1", job.namespace_ ? "1" : "0", job.namespace_.value_or(""),
                 std::to_string(prepared.depends_on.size())});
    args.insert(args.end(), prepared.depends_on.begin(), prepared.depends_on.end());
  }
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script_after(connection, payloads, store_script(), {}, args));
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.empty()) {
    return CoreError::redis("unexpected reply type: expected a store answer");
  }
  const std::string& answer = reply.elements[0].text;
  if (answer == "dependency") return dependency_not_found();
  if (answer == "held" && reply.elements.size() == 3) {
    const std::string held =
        fmt::format("unique key '{}' is held by job {}", reply.elements[1].text, reply.elements[2].text);
    return CoreError::invalid_input(single ? held : held + "; nothing of the batch was stored");
  }
  if (answer != "stored" || reply.elements.size() != 2) {
    return CoreError::redis("unexpected reply type: expected a store answer");
  }
  DROVEK_TRY_ASSIGN(auto holders, redis::texts(reply.elements[1]));
  if (holders.size() != batch.size()) return CoreError::redis("unexpected reply type: expected one answer per job");
  return Stored{std::move(holders)};
}

Result<std::vector<Job>> store(const RedisBackend& backend, std::vector<NewJob> requests, bool single) {
  std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  if (batch.empty()) return std::vector<Job>{};
  if (const auto shared = shared_unique_key(batch)) {
    return CoreError::invalid_input(fmt::format(
        "unique key '{}' is given to more than one job of the batch; nothing of the batch was stored", *shared));
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto refused, refused_dependencies(backend, *connection, batch));
  if (std::find(refused.begin(), refused.end(), true) != refused.end()) return dependency_not_found();
  DROVEK_TRY(run_store(backend, *connection, batch, refused, false, single));
  std::vector<Job> jobs;
  jobs.reserve(batch.size());
  for (PreparedJob& prepared : batch) jobs.push_back(std::move(prepared.job));
  return jobs;
}

Result<std::vector<Job>> store_unique(const RedisBackend& backend, std::vector<NewJob> requests,
                                      std::string_view contended) {
  // Every attempt writes the same jobs (same ids and creation times).
  const std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  if (batch.empty()) return std::vector<Job>{};
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // A refused dependency fails a job only when no live job holds its key.
  DROVEK_TRY_ASSIGN(const auto refused, refused_dependencies(backend, *connection, batch));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const Stored stored, run_store(backend, *connection, batch, refused, true, false));
    std::map<std::string, const Job*> ours;
    for (const PreparedJob& prepared : batch) ours.emplace(prepared.job.id, &prepared.job);
    std::vector<Job> out;
    bool holder_gone = false;
    for (std::size_t i = 0; i < batch.size() && !holder_gone; ++i) {
      const std::string& holder = stored.holders[i];
      if (holder.empty()) {
        out.push_back(batch[i].job);
      } else if (const auto found = ours.find(holder); found != ours.end()) {
        out.push_back(*found->second);
      } else {
        DROVEK_TRY_ASSIGN(auto held, redis::read_job(backend, *connection, holder, redis::JobBytes::Read));
        // The holder finished between the script and this read; the jobs
        // already stored are found as their own key's holders next time.
        holder_gone = !held;
        if (held) out.push_back(std::move(*held));
      }
    }
    if (!holder_gone) return out;
  }
  return CoreError::invalid_input(fmt::format("{}: unique key contended across retries", contended));
}

}  // namespace

Result<Job> redis_insert_job(const RedisBackend& backend, NewJob request) {
  std::vector<NewJob> one;
  one.push_back(std::move(request));
  DROVEK_TRY_ASSIGN(auto jobs, store(backend, std::move(one), true));
  return std::move(jobs.front());
}

Result<std::vector<Job>> redis_enqueue_batch(const RedisBackend& backend, std::vector<NewJob> requests) {
  return store(backend, std::move(requests), false);
}

Result<Job> redis_enqueue_unique(const RedisBackend& backend, NewJob request) {
  std::vector<NewJob> one;
  one.push_back(std::move(request));
  DROVEK_TRY_ASSIGN(auto jobs, store_unique(backend, std::move(one), "enqueue_unique"));
  return std::move(jobs.front());
}

Result<std::vector<Job>> redis_enqueue_unique_batch(const RedisBackend& backend, std::vector<NewJob> requests) {
  return store_unique(backend, std::move(requests), "enqueue_unique_batch");
}

}  // namespace drovek
