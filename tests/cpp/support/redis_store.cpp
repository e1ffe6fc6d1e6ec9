/*
 * Lets storage tests see and set up what a Redis backend holds by raw commands on its keys, past
 * the backend's own operations. The reads turn keys, hashes and streams into plain rows, and the
 * writes put a record down together with the index entries that go with it. RedisTestStore::open
 * makes the backend under a fresh prefix and hands the probe the same one, so both see the same
 * keys. The probe remembers the jobs it left finished among the active keys, which
 * index_problems() then passes over, and the ids given to dependencies, which ids() reads back.
 */
#include "support/redis_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/storage/job_error.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/log_codec.hpp"
#include "core/storage/redis/metric_codec.hpp"
#include "core/storage/redis/rate_limit.hpp"
#include "core/storage/redis/replay_history.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/time.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"

namespace drovek::testing {

namespace {

// `verb` and its `args` on each key, pipelined: a probe reads every record
// of a kind at once, and a wide case holds thousands.
std::vector<redis::Reply> on_each(const RedisBackend& backend, const std::string& verb,
                                  const std::vector<std::string>& keys, const std::vector<std::string>& args = {}) {
  // Replies come back in the order of the keys, and callers pair reply i with key i. The key goes
  // right after the verb and the arguments follow it, so LRANGE with {"0", "-1"} reads a whole
  // list.
  std::vector<redis::Command> commands;
  for (const std::string& key : keys) {
    redis::Command& command = commands.emplace_back(redis::Command{verb, key});
    command.insert(command.end(), args.begin(), args.end());
  }
  return redis_raw_all(backend, commands);
}

// The last level of a key under `start`; empty when more levels follow,
// which are the record's side keys (job:{id}:awaiting and the like).
std::string id_after(const std::string& key, const std::string& start) {
  // `start` is cut off by its length alone, so the key must begin with it. With "abc:awaiting"
  // left over the answer is empty; with "abc" it is "abc".
  const std::string rest = key.substr(start.size());
  return rest.find(':') == std::string::npos ? rest : std::string();
}

std::optional<std::string> opt_text(const nlohmann::json& value) {
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

// A reply that is no field map fails the test and reads as an empty map, so the callers go on with
// their defaults.
std::map<std::string, std::string> fields(const redis::Reply& reply) {
  auto map = redis::field_map(reply);
  EXPECT_TRUE(map.ok()) << map.error().to_string();
  return map.ok() ? *map : std::map<std::string, std::string>{};
}

// Fields are read with at(), which throws when one is absent: an optional field must still be
// there, as null.
DeadJobEntry dead_entry_from_json(const std::string& text) {
  const auto e = nlohmann::json::parse(text);
  DeadJobEntry entry;
  entry.id = e.at("id");
  entry.original_job_id = e.at("original_job_id");
  entry.queue = e.at("queue");
  entry.task_name = e.at("task_name");
  entry.payload = e.at("payload").get<Bytes>();
  entry.error = opt_text(e.at("error"));
  entry.retry_count = e.at("retry_count");
  entry.failed_at = e.at("failed_at");
  entry.metadata = opt_text(e.at("metadata"));
  entry.notes = opt_text(e.at("notes"));
  entry.priority = e.at("priority");
  entry.max_retries = e.at("max_retries");
  entry.timeout_ms = e.at("timeout_ms");
  if (!e.at("result_ttl_ms").is_null()) entry.result_ttl_ms = e.at("result_ttl_ms").get<std::int64_t>();
  entry.namespace_ = opt_text(e.at("namespace"));
  entry.dlq_retry_count = e.at("dlq_retry_count");
  return entry;
}

}  // namespace

// Finds the records by scanning the keys and not by reading an index, so a record that its indexes
// have lost is still listed.
std::vector<JobRow> RedisProbe::jobs(JobPlace place) {
  const bool live = place == JobPlace::Live;
  const std::string start = live ? redis_key(backend_, {"job", ""}) : redis_key(backend_, {"archived", ""});
  std::vector<std::string> keys;
  for (const std::string& key : redis_scan(backend_, redis_key_pattern(backend_, {live ? "job" : "archived"}))) {
    const std::string id = id_after(key, start);
    // archived:all and archived:expiry are the archive's own indexes.
    if (!id.empty() && (live || (id != "all" && id != "expiry"))) keys.push_back(key);
  }
  // Records are read a thousand per MGET: a wide case holds tens of
  // thousands.
  std::vector<JobRow> rows;
  // 2500 keys make the ranges 0 to 1000, 1000 to 2000 and 2000 to 2500; the min keeps the last
  // range from running past the end. With no keys the loop does not run, as it must not: Redis
  // rejects an MGET that names no key.
  for (std::size_t start_at = 0; start_at < keys.size(); start_at += 1'000) {
    redis::Command mget{"MGET"};
    mget.insert(mget.end(), keys.begin() + static_cast<std::ptrdiff_t>(start_at),
                keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start_at + 1'000)));
    for (const redis::Reply& record : redis_raw(backend_, mget).elements) {
      auto job = redis::decode_job(record);
      // A record that does not decode, or decodes to no job, fails the test and is left out of the
      // rows.
      EXPECT_TRUE(job.ok() && job->has_value()) << record.text;
      if (job.ok() && job->has_value()) rows.push_back({(*job)->id, (*job)->queue, (*job)->status, (*job)->error});
    }
  }
  // SCAN gives keys in no set order, so the rows are sorted to compare the same on every run.
  std::sort(rows.begin(), rows.end(), [](const JobRow& a, const JobRow& b) { return a.id < b.id; });
  return rows;
}

std::vector<JobErrorRow> RedisProbe::job_errors() {
  std::vector<std::pair<std::string, JobErrorRow>> found;  // by error id, for the order of ties
  const auto keys = redis_scan(backend_, redis_key_pattern(backend_, {"job_errors"}));
  for (const redis::Reply& list : on_each(backend_, "LRANGE", keys, {"0", "-1"})) {
    for (const redis::Reply& item : list.elements) {
      auto error = job_error_from_json(item.text);
      EXPECT_TRUE(error.ok()) << item.text;
      if (error.ok()) found.push_back({error->id, {error->job_id, error->attempt, error->error, error->failed_at}});
    }
  }
  // JobErrorRow has no place for the error's id, so the id travels beside the row until the sort
  // is done. Two errors that failed at 1000 with ids "a" and "b" come out as "a", then "b".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.failed_at, a.first) < std::tie(b.second.failed_at, b.first);
  });
  std::vector<JobErrorRow> rows;
  for (auto& [id, row] : found) rows.push_back(std::move(row));
  return rows;
}

std::vector<ClaimRow> RedisProbe::claims() {
  const std::string start = redis_key(backend_, {"exec_claim", ""});
  std::vector<ClaimRow> rows;
  const auto keys = redis_scan(backend_, redis_key_pattern(backend_, {"exec_claim"}));
  const auto claims = on_each(backend_, "GET", keys);
  const std::string by_time = redis_key(backend_, {"exec_claims", "by_time"});
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // The claim is "{owner}:{token}", indexed by when it was made.
    const std::string job_id = redis::decode_name(keys[i].substr(start.size()));
    const std::string& text = claims[i].text;
    // The split is at the last colon because an owner may hold colons itself: "w:1:abc" is owner
    // "w:1" with token "abc". Text without a colon comes out whole as both, since npos + 1 wraps
    // to 0.
    const auto colon = text.rfind(':');
    const std::string score = redis_raw(backend_, {"ZSCORE", by_time, job_id}).text;
    // A claim that the time index does not hold reads as claimed at -1, so a test can tell it from
    // one with a time.
    rows.push_back({job_id, text.substr(0, colon), score.empty() ? -1 : std::stoll(score), text.substr(colon + 1)});
  }
  std::sort(rows.begin(), rows.end(), [](const ClaimRow& a, const ClaimRow& b) { return a.job_id < b.job_id; });
  return rows;
}

// Goes by the dlq:all index, unlike jobs(): a dead letter whose index entry is gone does not show
// here.
std::vector<DeadJobEntry> RedisProbe::dead_letters() {
  std::vector<DeadJobEntry> entries;
  std::vector<std::string> keys, payload_keys;
  const std::string all = redis_key(backend_, {"dlq", "all"});
  for (const redis::Reply& id : redis_raw(backend_, {"ZRANGE", all, "0", "-1"}).elements) {
    // Both key lists grow together, so a record and its payload share one position. Skipping a
    // push in one list alone would give the later entries the wrong payload.
    keys.push_back(redis::dead_letter_key(backend_, id.text));
    payload_keys.push_back(redis::dead_letter_payload_key(backend_, id.text));
  }
  const auto payloads = on_each(backend_, "GET", payload_keys);
  for (const redis::Reply& entry : on_each(backend_, "GET", keys)) {
    entries.push_back(dead_entry_from_json(entry.text));
    // The payload sits beside the record; an entry without that key holds it inline.
    const redis::Reply& payload = payloads[entries.size() - 1];
    if (!payload.is_nil()) entries.back().payload.assign(payload.text.begin(), payload.text.end());
  }
  // Entries that failed in the same millisecond are ordered by id, which keeps the result stable.
  std::sort(entries.begin(), entries.end(), [](const DeadJobEntry& a, const DeadJobEntry& b) {
    return std::tie(a.failed_at, a.id) < std::tie(b.failed_at, b.id);
  });
  return entries;
}

std::vector<WorkerRow> RedisProbe::workers() {
  std::vector<WorkerRow> rows;
  // The hashes below are read in the order of these ids, and ids[i] names the worker of hashes[i].
  // The rows keep this order; no sort follows.
  const auto ids = members(backend_, redis_key(backend_, {"workers", "all"}));
  std::vector<std::string> keys;
  for (const std::string& id : ids) keys.push_back(redis_key(backend_, {"worker", id}));
  const auto hashes = on_each(backend_, "HGETALL", keys);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::string& id = ids[i];
    auto worker = fields(hashes[i]);
    const auto health = worker.find("resource_health");
    // A beat that brings a reaped worker back writes no status: the backend
    // reads its absence as "active", as a SQL row takes it by default.
    const auto status = worker.find("status");
    // A missing heartbeat reads as 0. The [] here may insert an empty field, which is harmless to
    // `health` and `status`: inserting into a std::map leaves its iterators valid, end() included.
    rows.push_back({id, redis::parse_int64(worker["last_heartbeat"]).value_or(0),
                    status == worker.end() ? "active" : status->second,
                    health == worker.end() ? std::nullopt : std::optional<std::string>(health->second)});
  }
  return rows;
}

std::vector<LockRow> RedisProbe::locks() {
  std::vector<LockRow> rows;
  const auto keys = redis_scan(backend_, redis_key_pattern(backend_, {"lock"}));
  for (const redis::Reply& hash : on_each(backend_, "HGETALL", keys)) {
    auto lock = fields(hash);
    // The name comes from the hash's own lock_name field and not from the key, and a missing or
    // unreadable time reads as 0.
    rows.push_back({lock["lock_name"], lock["owner_id"], redis::parse_int64(lock["acquired_at"]).value_or(0),
                    redis::parse_int64(lock["expires_at"]).value_or(0)});
  }
  std::sort(rows.begin(), rows.end(), [](const LockRow& a, const LockRow& b) { return a.name < b.name; });
  return rows;
}

std::optional<BucketRow> RedisProbe::bucket(const std::string& key) {
  const redis::Reply stored = redis_raw(backend_, {"GET", redis_rate_limit_key(backend_, key)});
  // No bucket stored is an answer of its own and not a failure.
  if (stored.is_nil()) return std::nullopt;
  const auto b = nlohmann::json::parse(stored.text);
  // An infinite count is stored as null (rate_limit.cpp).
  const auto count = [](const nlohmann::json& value) {
    return value.is_null() ? std::numeric_limits<double>::infinity() : value.get<double>();
  };
  return BucketRow{b.at("key"), count(b.at("tokens")), count(b.at("max_tokens")), count(b.at("refill_rate")),
                   b.at("last_refill").get<std::int64_t>()};
}

std::pair<std::optional<std::string>, std::optional<std::string>> RedisProbe::delivery_origin(
    const std::string& job_id) {
  // The job must still be live: one that is missing or already archived fails the test and gives
  // an empty pair.
  const auto job = live_job(job_id);
  EXPECT_TRUE(job.has_value()) << job_id;
  if (!job) return {};
  TopicFields origin = topic_fields_from_notes(job->notes);
  return {std::move(origin.topic), std::move(origin.subscription_name)};
}

std::vector<DeliveryRow> RedisProbe::topic_deliveries(const std::string& topic) {
  std::vector<DeliveryRow> rows;
  const std::string start = redis::deliveries_key(backend_, topic, "");
  const auto keys = redis_scan(backend_, redis_key_pattern(backend_, {"pmdeliv", topic}));
  const auto hashes = on_each(backend_, "HGETALL", keys);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // The key is the topic's start followed by the subscription, so what is left after the start
    // names the subscription.
    const std::string subscription = keys[i].substr(start.size());
    for (const auto& [message, state] : fields(hashes[i])) {
      // A state is either the word "acked" or a number. "acked" gives an acked row with 0 in the
      // last field, "1700" gives an unacked row with 1700 there, and other text that does not
      // begin with a number makes stoll throw.
      const bool acked = state == "acked";
      rows.push_back(DeliveryRow{subscription, message, acked, 0, acked ? 0 : std::stoll(state)});
    }
  }
  // Message ids are compared parsed, not as text: "9-0" comes before "10-0" in the stream, while
  // text order would turn them round.
  std::sort(rows.begin(), rows.end(), [](const DeliveryRow& a, const DeliveryRow& b) {
    return std::make_pair(a.subscription_name, redis::parse_stream_id(a.message_id)) <
           std::make_pair(b.subscription_name, redis::parse_stream_id(b.message_id));
  });
  return rows;
}

// The ids are gathered in whatever order their source gives and sorted once at the end.
std::vector<std::string> RedisProbe::ids(Records records) {
  std::vector<std::string> out;
  switch (records) {
    case Records::ArchivedJobs:
      for (const JobRow& row : jobs(JobPlace::Archived)) out.push_back(row.id);
      break;
    case Records::DeadLetter:
      out = members(backend_, redis_key(backend_, {"dlq", "all"}));
      break;
    case Records::JobErrors: {
      const auto lists = redis_scan(backend_, redis_key_pattern(backend_, {"job_errors"}));
      for (const redis::Reply& list : on_each(backend_, "LRANGE", lists, {"0", "-1"})) {
        for (const redis::Reply& item : list.elements) {
          auto error = job_error_from_json(item.text);
          // An error record that does not decode is passed over silently here; job_errors() is the
          // read that fails the test for it.
          if (error.ok()) out.push_back(error->id);
        }
      }
      break;
    }
    case Records::Dependencies:
      // A dependency is a member of its job's depends_on set, with no id of
      // its own: one this probe put reads as the id it was given, any other
      // as "{job}>{dependency}".
      for (const std::string& key : redis_scan(backend_, redis_key_pattern(backend_, {"job"}))) {
        const std::string suffix = ":depends_on";
        // The scan for "job" also returns the records and their other side keys, so only keys with
        // this ending are taken.
        if (!key.ends_with(suffix)) continue;
        // The ending is cut first and then the start, which leaves the encoded job id: "j1" from a
        // key that ends in "job:j1:depends_on".
        const std::string job = redis::decode_name(
            key.substr(0, key.size() - suffix.size()).substr(redis_key(backend_, {"job", ""}).size()));
        for (const std::string& on : members(backend_, key)) {
          const auto named = dependency_ids_.find({job, on});
          out.push_back(named == dependency_ids_.end() ? job + ">" + on : named->second);
        }
      }
      break;
    case Records::ExecutionClaims:
      for (const ClaimRow& row : claims()) out.push_back(row.job_id);
      break;
    case Records::TaskLogs:
      out = members(backend_, redis_key(backend_, {"logs", "all"}));
      break;
    case Records::TaskMetrics:
      out = members(backend_, redis_key(backend_, {"metrics", "all"}));
      break;
    case Records::Replays:
      for (const std::string& key : redis_scan(backend_, redis_key_pattern(backend_, {"replay"}))) {
        const std::string id = key.substr(redis_key(backend_, {"replay", ""}).size());
        // The by_original lists share the replay start. What is left of their keys is
        // "by_original:{job}", and its colon keeps them out.
        if (id.find(':') == std::string::npos) out.push_back(redis::decode_name(id));
      }
      break;
    case Records::TopicMessages:
      for (const std::string& topic : members(backend_, redis::topic_streams_key(backend_))) {
        for (const redis::Reply& entry :
             redis_raw(backend_, {"XRANGE", redis::stream_key(backend_, topic), "-", "+"}).elements) {
          // An XRANGE entry is a pair of the id and its fields, so element 0 is the id.
          out.push_back(entry.elements.at(0).text);
        }
      }
      break;
    case Records::TopicDeliveries: {
      const auto hashes = redis_scan(backend_, redis_key_pattern(backend_, {"pmdeliv"}));
      for (const redis::Reply& hash : on_each(backend_, "HGETALL", hashes)) {
        // There is one hash for each subscription, so a message delivered to two subscriptions is
        // listed twice.
        for (const auto& [message, state] : fields(hash)) out.push_back(message);
      }
      break;
    }
  }
  // Stream ids in stream order, every other id as text.
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    // Message ids of deliveries take the text order too, so there "10-0" comes before "9-0".
    if (records == Records::TopicMessages) return redis::parse_stream_id(a) < redis::parse_stream_id(b);
    return a < b;
  });
  return out;
}

std::optional<Job> RedisProbe::live_job(const std::string& id) {
  auto job = redis::decode_job(redis_raw(backend_, {"GET", redis::job_key(backend_, id)}));
  // Only a record that does not decode fails here. A caller that needs the job has to check for an
  // empty answer itself.
  EXPECT_TRUE(job.ok()) << id;
  return job.ok() ? *job : std::nullopt;
}

// The record rewritten, and its status, namespace count and pending entries
// moved: what a status change leaves on Redis. A finished status stays
// among the active keys, as a job on SQL stays live until swept.
void RedisProbe::force_status(const std::string& job_id, JobStatus status) {
  auto job = live_job(job_id);
  ASSERT_TRUE(job.has_value()) << job_id;
  // The old status is kept before it is overwritten, because it names the sets that the id has to
  // be moved out of.
  const JobStatus left = job->status;
  job->status = status;
  redis_raw(backend_, {"SET", redis::job_key(backend_, job_id), job_to_json(*job)});
  // SMOVE does nothing when the id is not in the source set, so an id that an index had already
  // lost is not put back by this.
  redis_raw(backend_, {"SMOVE", redis::status_set_key(backend_, left), redis::status_set_key(backend_, status), job_id});
  if (job->namespace_) {
    redis_raw(backend_, {"SMOVE", redis::namespace_count_key(backend_, *job->namespace_, job->queue, left),
                         redis::namespace_count_key(backend_, *job->namespace_, job->queue, status), job_id});
  }
  // Out of Pending a job waits on nothing: no Running or finished job
  // keeps a wait count.
  if (status != JobStatus::Pending) redis_raw(backend_, {"DEL", redis::awaiting_key(backend_, job_id)});
  // A Pending job that still has a wait count is waiting on dependencies, so it must stay out of
  // the pending entries or it could be claimed too early.
  const bool waiting = exists(backend_, redis::awaiting_key(backend_, job_id));
  if (status == JobStatus::Pending && !waiting) {
    redis_raw(backend_, {"ZADD", redis::queue_pending_key(backend_, job->queue, job->namespace_),
                         std::to_string(redis::pending_score(job->priority, job->scheduled_at)), job_id});
  } else {
    // Covers both a job that leaves Pending and one that is Pending but waiting. Removing an id
    // that is not there changes nothing.
    redis_raw(backend_, {"ZREM", redis::queue_pending_key(backend_, job->queue, job->namespace_), job_id});
  }
  // A finished job among the active keys is a state the index check would report, though the test
  // asked for it, so its id is set aside. Moving the job back to Pending or Running puts it under
  // the check again.
  if (status == JobStatus::Pending || status == JobStatus::Running) {
    left_unchecked_.erase(job_id);
  } else {
    left_unchecked_.insert(job_id);
  }
}

void RedisProbe::force_running(const std::string& job_id, std::int64_t started_at) {
  force_status(job_id, JobStatus::Running);
  // The job is read again because force_status has just rewritten it: saving a copy taken earlier
  // would bring the old status back into the record, while the indexes already say Running.
  auto job = live_job(job_id);
  ASSERT_TRUE(job.has_value()) << job_id;
  job->started_at = started_at;
  redis_raw(backend_, {"SET", redis::job_key(backend_, job_id), job_to_json(*job)});
}

// Keeps the first half of the JSON, 100 bytes of 200, so the record no longer parses. Its index
// entries stay as they were.
bool RedisProbe::spoil_record(const std::string& job_id) {
  const std::string key = redis::job_key(backend_, job_id);
  const std::string record = redis_raw(backend_, {"GET", key}).text;
  // Its queue and task, near its start, still read.
  redis_raw(backend_, {"SET", key, record.substr(0, record.size() / 2)});
  return true;
}

void RedisProbe::put_job(const JobSeed& seed) {
  Job job;
  job.id = seed.id;
  job.queue = seed.queue;
  job.task_name = seed.task_name;
  job.payload = seed.payload;
  job.status = seed.status;
  job.created_at = seed.created_at;
  // The job is due from the moment it was created.
  job.scheduled_at = seed.created_at;
  job.completed_at = seed.completed_at;
  job.result = seed.result;
  job.error = seed.error;
  job.metadata = seed.metadata;
  job.namespace_ = seed.namespace_;
  job.result_ttl_ms = seed.result_ttl_ms;
  const auto number = static_cast<std::int32_t>(seed.status);
  // This comes before any write, so a seed with a status such as 9 fails the test and leaves
  // nothing on Redis.
  if (number < 0 || number > 5) {
    ADD_FAILURE() << "a Redis record names its status; " << number << " has no name";
    return;
  }
  if (seed.place == JobPlace::Archived) {
    // A job archived without a completion time was archived now.
    put_archived(backend_, job, now_ms());
    return;
  }
  put_active(backend_, job);
  // The same exception as in force_status: a finished job put among the active keys is not held
  // against the indexes.
  if (job.status != JobStatus::Pending && job.status != JobStatus::Running) left_unchecked_.insert(job.id);
}

// No payload key is written, so dead_letters() takes the payload from the record itself. The index
// score is the failure time.
void RedisProbe::put_dead_letter(const DeadJobEntry& entry) {
  redis_raw_all(backend_, {{"SET", redis_key(backend_, {"dlq", entry.id}), redis::encode_dead_job_entry(entry)},
                           {"ZADD", redis_key(backend_, {"dlq", "all"}), std::to_string(entry.failed_at), entry.id}});
}

std::vector<MetricRow> RedisProbe::metrics() {
  std::vector<MetricRow> out;
  // Goes by the index, so a metric missing from metrics:all is not seen, while an indexed id whose
  // record does not decode fails the test.
  const auto ids = members(backend_, redis_key(backend_, {"metrics", "all"}));
  std::vector<std::string> keys;
  for (const std::string& id : ids) keys.push_back(redis_key(backend_, {"metric", id}));
  const auto stored = on_each(backend_, "GET", keys);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto entry = redis::decode_metric_entry(stored[i].text);
    EXPECT_TRUE(entry.ok()) << ids[i];
    if (!entry.ok()) continue;
    const TaskMetricRecord& m = entry->metric;
    out.push_back({m.id, m.job_id, m.task_name, m.wall_time_ns, m.memory_bytes, m.succeeded, entry->namespace_,
                   m.recorded_at});
  }
  return out;
}

// Puts one log line, one job error and one metric under the same id and time, for the fixed job
// "j" and task "t". The error is pushed onto the list of "j", so further calls add to that list.
void RedisProbe::put_history(const std::string& id, std::int64_t at) {
  const std::string when = std::to_string(at);
  std::vector<redis::Command> commands = log_commands(id, at);
  commands.push_back({"RPUSH", redis::job_errors_key(backend_, "j"), job_error_to_json({id, "j", 1, "e", at})});
  commands.push_back({"SET", redis_key(backend_, {"metric", id}),
                      redis::encode_metric_entry(TaskMetricRecord{id, "t", "j", 1, 0, true, at}, std::nullopt)});
  commands.push_back({"ZADD", redis_key(backend_, {"metrics", "all"}), when, id});
  commands.push_back({"ZADD", redis_key(backend_, {"metrics", "by_task", "t"}), when, id});
  redis_raw_all(backend_, commands);
}

// Only builds the commands and sends nothing, so that callers can put them into a larger pipeline.
// The time is both in the record and the score in its two indexes, and these have to agree.
std::vector<redis::Command> RedisProbe::log_commands(const std::string& id, std::int64_t at) const {
  const std::string when = std::to_string(at);
  return {{"SET", redis_key(backend_, {"log", id}),
           redis::encode_log_entry({TaskLogRecord{id, "j", "t", "info", "m", std::nullopt, at}, std::nullopt})},
          {"ZADD", redis_key(backend_, {"logs", "all"}), when, id},
          {"ZADD", redis_key(backend_, {"logs", "by_job", "j"}), when, id}};
}

void RedisProbe::put_task_logs(std::int64_t count, std::int64_t at) {
  // Many lines go in pipelines of a thousand, not a round trip each.
  auto connection = redis_connection(backend_);
  ASSERT_TRUE(connection.ok()) << connection.error().to_string();
  std::vector<redis::Command> batch;
  for (std::int64_t i = 1; i <= count; ++i) {
    for (redis::Command& command : log_commands("l" + std::to_string(i), at)) batch.push_back(std::move(command));
    // Each line takes three commands, so 3000 commands are a thousand lines. The test for the last
    // line sends what remains: a count of 2500 goes out as 3000, 3000 and 1500 commands. A count
    // of 0 sends nothing.
    if (batch.size() >= 3'000 || i == count) {
      const auto sent = (*connection)->pipeline(batch);
      ASSERT_TRUE(sent.ok()) << sent.error().to_string();
      batch.clear();
    }
  }
}

void RedisProbe::put_replay(const std::string& id, const std::string& original_job_id) {
  redis_raw(backend_, {"SET", redis_key(backend_, {"replay", id}),
                       redis::encode_replay_entry({id, original_job_id, "n", 0, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt})});
  // The list of the original job's replays gets the id as well, since the record alone would not
  // be found from that job.
  redis_raw(backend_, {"RPUSH", redis_key(backend_, {"replay", "by_original", original_job_id}), id});
}

void RedisProbe::put_dependency(const std::string& id, const std::string& job_id, const std::string& depends_on) {
  // A Redis set has no room for the dependency's own id, so it is kept here under the pair for
  // ids() to find. Putting the same pair again replaces the id, while the sets stay as they are.
  dependency_ids_[{job_id, depends_on}] = id;
  redis_raw(backend_, {"SADD", redis::depends_on_key(backend_, job_id), depends_on});
  // The edge is written from both ends, but no wait count is set: this edge alone does not stop
  // force_status from adding the job to the pending entries.
  redis_raw(backend_, {"SADD", redis::dependents_key(backend_, depends_on), job_id});
}

void RedisProbe::put_bucket(const BucketRow& b) {
  // JSON has no infinity, and dump() writes such a number as null, which is the form bucket()
  // turns back into infinity.
  const nlohmann::json bucket = {{"key", b.key},
                                 {"tokens", b.tokens},
                                 {"max_tokens", b.max_tokens},
                                 {"refill_rate", b.refill_rate},
                                 {"last_refill", b.last_refill}};
  redis_raw(backend_, {"SET", redis_rate_limit_key(backend_, b.key), bucket.dump()});
}

void RedisProbe::put_paused_queue(const std::string& queue, bool paused) {
  // The set holds just the paused queues, so one that is not paused needs no entry. False does not
  // resume a queue that is already in the set.
  if (paused) redis_raw(backend_, {"SADD", redis_key(backend_, {"queues", "paused"}), queue});
}

void RedisProbe::put_earlier_schedule(const std::string& name, std::int64_t next_run) {
  // The record is spelled out by hand, so it holds exactly these fields, whatever the backend's
  // own schedule code writes.
  const nlohmann::json record = {{"name", name},   {"task_name", "t"}, {"cron_expr", "@hourly"}, {"args", nullptr},
                                 {"kwargs", nullptr}, {"queue", "q"}, {"enabled", true},       {"last_run", nullptr},
                                 {"next_run", next_run}, {"timezone", nullptr}};
  redis_raw(backend_, {"SET", redis_record_key(backend_, "periodic", name), record.dump()});
  // The score repeats the record's next_run, so the due index and the record name the same time.
  redis_raw(backend_, {"ZADD", redis_key(backend_, {"periodic", "due"}), std::to_string(next_run), name});
}

void RedisProbe::set_claimed_at(const std::string& job_id, std::int64_t claimed_at) {
  const std::string key = redis_key(backend_, {"exec_claim", job_id});
  // Without this check the ZADD would add an index entry for a claim that does not exist.
  ASSERT_FALSE(redis_raw(backend_, {"GET", key}).text.empty()) << job_id;
  // The claim's own text holds no time, so moving the score is all it takes; ZADD replaces the
  // score of a member already there.
  redis_raw(backend_, {"ZADD", redis_key(backend_, {"exec_claims", "by_time"}), std::to_string(claimed_at), job_id});
}

// HSET changes these two fields and leaves the others alone. The id is not added to workers:all,
// so workers() shows the change only for a worker already listed there.
void RedisProbe::set_worker(const std::string& worker_id, std::int64_t last_heartbeat, const std::string& status) {
  redis_raw(backend_, {"HSET", redis_key(backend_, {"worker", worker_id}), "last_heartbeat",
                       std::to_string(last_heartbeat), "status", status});
}

std::vector<std::string> RedisProbe::index_problems() const {
  std::vector<std::string> problems;
  for (std::string& problem : redis_job_index_problems(backend_)) {
    // A problem line has to end in ": " and the job's id, which is what is compared: a line ending
    // in ": j7" is dropped when j7 is among the jobs set aside.
    if (!left_unchecked_.contains(problem.substr(problem.rfind(": ") + 2))) problems.push_back(std::move(problem));
  }
  return problems;
}

Result<std::unique_ptr<TestStore>> RedisTestStore::open() {
  auto store = std::unique_ptr<RedisTestStore>(new RedisTestStore());
  // An unreachable server is returned as an error and not recorded as a test failure, so the
  // caller decides what it means.
  if (!store->prefix_.available()) return CoreError::storage("Redis unreachable at " + redis_url());
  DROVEK_TRY_ASSIGN(RedisBackend opened, redis_connect_backend(redis_url(), store->prefix_.prefix()));
  // The store takes a copy first, because the next line moves the backend into the probe.
  store->backend_ = StorageBackend{opened};
  store->probe_ = std::make_unique<RedisProbe>(std::move(opened));
  return std::unique_ptr<TestStore>(std::move(store));
}

// A second backend on the same prefix sees the same keys, like another process on the same store.
// The number passed in has no effect here.
Result<StorageBackend> RedisTestStore::connect_again(std::uint32_t) const {
  DROVEK_TRY_ASSIGN(RedisBackend opened, redis_connect_backend(redis_url(), prefix_.prefix()));
  return StorageBackend{std::move(opened)};
}

void RedisTestStore::check_consistency() { EXPECT_EQ(probe_->index_problems(), std::vector<std::string>{}); }

}  // namespace drovek::testing
