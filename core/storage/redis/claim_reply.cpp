#include "core/storage/redis/claim_reply.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/set_aside.hpp"

namespace drovek::redis {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::jobs";

constexpr const char* kPayloadReply = R"lua(
local function payload_reply(id, length)
  local key = K('job', id, 'payload')
  if length == nil then length = redis.pcall('STRLEN', key) end
  if type(length) ~= 'number' or length == 0 then return false end
  if length > 65536 then return length end
  return redis.call('GET', key)
end
)lua";

// Records to set aside, each with where it must still be for the move.
using SetAsides = std::vector<std::pair<UnclaimableRecord, SetAsideGuard>>;

// The records the claim script handed over, each to be set aside while it
// is still in the holding set where the script found it.
Status read_unclaimable(const RedisBackend& backend, const Reply& aside,
                        const std::optional<std::string>& namespace_, SetAsides& to_set_aside) {
  if (aside.kind != Reply::Kind::Array || aside.elements.size() % 4 != 0) {
    return CoreError::redis("unexpected reply type: expected the records a claim cannot take");
  }
  for (std::size_t i = 0; i < aside.elements.size(); i += 4) {
    DROVEK_TRY_ASSIGN(auto id, optional_text(aside.elements[i]));
    DROVEK_TRY_ASSIGN(auto why, optional_text(aside.elements[i + 1]));
    DROVEK_TRY_ASSIGN(auto queue, optional_text(aside.elements[i + 3]));
    if (!id || !why || !queue) return CoreError::redis("unexpected reply type: expected a record's id, why and queue");
    const Reply& text = aside.elements[i + 2];
    UnclaimableRecord found{std::move(*id), std::move(*why), std::nullopt, *queue, namespace_};
    if (text.kind == Reply::Kind::Text) found.record = text.text;
    to_set_aside.emplace_back(std::move(found),
                              SetAsideGuard{SetAsideGuard::Place::Held, queue_held_key(backend, *queue, namespace_)});
  }
  return {};
}

// Once the claimed jobs are read: a set-aside that fails leaves its record
// where it was, for a later claim to hand over again, and the jobs claimed
// beside it are the caller's all the same, since they already run under
// its claim.
void set_aside_all(const RedisBackend& backend, Connection& connection, const SetAsides& to_set_aside) {
  for (const auto& [found, guard] : to_set_aside) {
    const Status moved = set_aside_record(backend, connection, found, guard);
    if (!moved.ok()) {
      log::error(kTarget, "[drovek] the record of job {}, which cannot be claimed, could not be set aside: {}",
                 found.id, moved.error().to_string());
    }
  }
}

}  // namespace

std::string payload_reply_lua() { return kPayloadReply; }

// A claimed job has no result yet: only its payload comes with its record,
// read afterwards on the same connection when the script gave its length.
// A payload gone by then was deleted with its job, finished and purged
// meanwhile: that job is not run. The records the script could not take
// are set aside, and so is a record the script took that does not read as
// a job after all: the other jobs are returned.
Result<std::vector<Job>> decode_claimed(const RedisBackend& backend, Connection& connection,
                                        const Reply& reply, const std::optional<ExecutionClaim>& claim,
                                        const std::optional<std::string>& namespace_) {
  if (reply.kind != Reply::Kind::Array || reply.elements.size() != 2 ||
      reply.elements[0].kind != Reply::Kind::Array || reply.elements[0].elements.size() % 3 != 0) {
    return CoreError::redis("unexpected reply type: expected claimed records and records set aside");
  }
  SetAsides to_set_aside;
  DROVEK_TRY(read_unclaimable(backend, reply.elements[1], namespace_, to_set_aside));
  const std::vector<Reply>& records = reply.elements[0].elements;
  std::vector<Job> claimed;
  std::vector<std::size_t> big;
  std::vector<Command> reads;
  claimed.reserve(records.size() / 3);
  for (std::size_t i = 0; i < records.size(); i += 3) {
    if (records[i].kind != Reply::Kind::Text) return CoreError::redis("unexpected reply type: expected an id");
    const std::string& id = records[i].text;
    const Reply& payload = records[i + 2];
    const bool apart = payload.kind == Reply::Kind::Integer;
    auto job = decode_job(records[i + 1], apart ? Reply{} : payload, Reply{});
    if (!job.ok()) {
      to_set_aside.emplace_back(UnclaimableRecord{id, job.error().to_string(), records[i + 1].text, "", namespace_},
                                SetAsideGuard{SetAsideGuard::Place::Claimed, claim_text(claim)});
      continue;
    }
    if (!*job) return CoreError::redis("unexpected reply type: expected a job record");
    if (apart) {
      big.push_back(claimed.size());
      reads.push_back({"GET", payload_key(backend, id)});
    }
    claimed.push_back(std::move(**job));
  }
  if (!reads.empty()) {
    DROVEK_TRY_ASSIGN(const auto payloads, connection.pipeline(reads));
    std::vector<bool> gone(claimed.size(), false);
    for (std::size_t i = 0; i < big.size(); ++i) {
      gone[big[i]] = payloads[i].is_nil();
      DROVEK_TRY(attach_bytes(claimed[big[i]], payloads[i], Reply{}));
    }
    std::vector<Job> kept;
    kept.reserve(claimed.size());
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      if (!gone[i]) kept.push_back(std::move(claimed[i]));
    }
    claimed = std::move(kept);
  }
  set_aside_all(backend, connection, to_set_aside);
  return claimed;
}

}  // namespace drovek::redis
