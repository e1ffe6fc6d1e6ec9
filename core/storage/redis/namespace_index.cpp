#include "core/storage/redis/namespace_index.hpp"

#include <array>

#include "core/log.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/earlier_workers.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::jobs";
constexpr const char* kStep = "500";
// The walk's two legs, in order, and the index each walks.
constexpr std::array<const char*, 2> kLegs = {"active", "archived"};

// ARGV: prefix, the leg ("active" or "archived"), where the walk stands
// after this step ("" when it ends with it), then the ids the step reads.
// Answers the key and what is wrong with each record it passed by, or 0,
// reading nothing, when the store is marked counted already.
const redis::Script kStepScript = redis::job_script(R"lua(
local archived, position = ARGV[2] == 'archived', ARGV[3]
-- Another walk ended first: a step after it would store a position that the
-- next walk, once the mark is gone again, would take up, passing by what
-- lies before it.
if redis.call('EXISTS', K('layout', 'ns_counted')) == 1 then return 0 end
local passed = {}
local function pass(key, why)
  passed[#passed + 1] = key
  passed[#passed + 1] = why
end
local function fault(rec)
  if type(rec) ~= 'table' then return 'does not read as a job: not a JSON object' end
  local ns = opt(rec.namespace)
  if ns == nil then return nil end
  if type(ns) ~= 'string' then return 'does not read as a job: its namespace is not a string' end
  if type(rec.queue) ~= 'string' then return 'does not read as a job: its queue is not a string' end
  if STATUS[rec.status] == nil then return 'does not read as a job: it has no job status' end
  return nil
end
for i = 4, #ARGV do
  local id = ARGV[i]
  local key = archived and R('archived', id) or K('job', id)
  local json = redis.pcall('GET', key)
  if type(json) == 'table' then
    pass(key, 'holds a ' .. redis.call('TYPE', key).ok .. ', not a string')
  elseif json then
    local read, rec = pcall(cjson.decode, json)
    local why = read and fault(rec) or (not read and 'does not read as a job: not JSON: ' .. tostring(rec))
    if why then
      pass(key, why)
    elseif opt(rec.namespace) then
      local n = STATUS[rec.status]
      for s = 0, 5 do
        local set = count_key(rec.namespace, rec.queue, tostring(s))
        redis.call(tostring(s) == n and 'SADD' or 'SREM', set, id)
      end
      redis.call('SADD', counted_queues(rec.namespace), rec.queue)
    end
  end
end
if position == '' then
  redis.call('SET', K('layout', 'ns_counted'), '1')
  redis.call('DEL', K('layout', 'ns_count_walk'))
else
  redis.call('SET', K('layout', 'ns_count_walk'), position)
end
return passed
)lua");

struct Position {
  std::size_t leg = 0;
  std::string cursor = "0";
};

// "{leg} {cursor}"; anything else starts the walk over.
Position read_position(const std::optional<std::string>& stored) {
  if (!stored) return {};
  const std::size_t space = stored->find(' ');
  for (std::size_t leg = 0; leg < kLegs.size(); ++leg) {
    if (space != std::string::npos && stored->compare(0, space, kLegs[leg]) == 0) {
      return {leg, stored->substr(space + 1)};
    }
  }
  return {};
}

// One step of the walk from `at`: where the walk stands after it, none
// once it has ended (or another walk ended it first).
Result<std::optional<Position>> step(redis::Connection& connection, const RedisBackend& backend, const Position& at) {
  const std::string index = redis_key(backend, {at.leg == 0 ? "jobs" : "archived", "all"});
  DROVEK_TRY_ASSIGN(const auto page, connection.command({"ZSCAN", index, at.cursor, "COUNT", kStep}));
  if (page.kind != redis::Reply::Kind::Array || page.elements.size() != 2) {
    return CoreError::redis("unexpected reply type: expected a cursor and members");
  }
  DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(page.elements[0]));
  DROVEK_TRY_ASSIGN(const auto members, redis::texts(page.elements[1]));
  std::optional<Position> after;
  if (next.value_or("0") != "0") {
    after = Position{at.leg, *next};
  } else if (at.leg + 1 < kLegs.size()) {
    after = Position{at.leg + 1, "0"};
  }
  const std::string stored = after ? std::string(kLegs[after->leg]) + " " + after->cursor : "";
  std::vector<std::string> args{backend.prefix, kLegs[at.leg], stored};
  // The members come with their scores.
  for (std::size_t i = 0; i < members.size(); i += 2) args.push_back(members[i]);
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(connection, kStepScript, {}, args));
  if (reply.kind == redis::Reply::Kind::Integer) return std::optional<Position>{};
  DROVEK_TRY_ASSIGN(const auto passed, redis::texts(reply));
  for (std::size_t i = 0; i + 1 < passed.size(); i += 2) {
    log::warn(kTarget, "[drovek] skipping the job record {}, which {}", passed[i], passed[i + 1]);
  }
  return after;
}

// Up to `steps` steps of the walk from where it stands (all of it for
// none), unless the store is marked counted.
Status walk(const RedisBackend& backend, std::optional<std::size_t> steps) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto marks,
                    redis::get_texts(*connection, {redis_namespaces_counted_key(backend),
                                                   redis_key(backend, {"layout", "ns_count_walk"})}));
  if (marks[0]) return {};
  // A worker of the version before these sets moves jobs without them:
  // sets built under it would drift from what they count.
  DROVEK_TRY_ASSIGN(const auto alive, redis::live_workers_by_layout(*connection, backend, now_ms(), {}));
  if (!alive.earlier.empty()) return redis::earlier_workers_running(alive.earlier);
  std::optional<Position> at = read_position(marks[1]);
  for (std::size_t taken = 0; at && (!steps || taken < *steps); ++taken) {
    DROVEK_TRY_ASSIGN(at, step(*connection, backend, *at));
  }
  return {};
}

}  // namespace

std::string redis_namespaces_counted_key(const RedisBackend& backend) {
  return redis_key(backend, {"layout", "ns_counted"});
}

Status redis_count_namespaces(const RedisBackend& backend) { return walk(backend, std::nullopt); }

Status redis_resume_namespace_count(const RedisBackend& backend, std::size_t steps) {
  return walk(backend, steps);
}

}  // namespace drovek
