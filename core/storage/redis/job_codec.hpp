#pragma once
// The job record on Redis and the keys around it. An active job (Pending
// or Running) is its Job JSON under job:{id}; a finished one is the same
// text under archived:{id}. The record leaves out the job's bytes: its
// payload and result sit as they are under keys of their own, which no
// script parses, so that a move of a job with a big payload costs what its
// small record costs. Beside the record sit the indexes, so that no claim,
// listing, count or sweep has to read records to find its jobs:
//
//   job:{id}:payload           string the payload's bytes, when not empty
//   job:{id}:result            string the result's bytes of a completed
//                                     job that returned one
//   job:{id}:result:staged     string a completion's result, only within
//                                     its transaction
//
// Both stay where they are through every move of the job, active or
// archived, and go when its archived record is deleted. Scripts never take
// them as arguments or return big ones: the bytes go to the server and
// come back as plain SETs and GETs, which the server does not copy through
// Lua. (Only a record with its bytes inline hands its payload to the
// failure script, which writes its dead letter's key from it.) A record written
// before they existed holds its bytes inline ("payload" an array of
// numbers, "result" one or null) and has neither key: a reader takes each
// from its key when the key is there, else from the record. Such records
// are left in that form; the scripts edit them where they stand as before.
// A record whose payload sits apart says how many bytes it has
// ("payload_size", after the Job JSON's members; none when it is empty), so
// that a claim tells a payload key that vanished from a call without
// arguments (redis/set_aside.hpp).
//
//   jobs:status:{n}            set    active ids by JobStatus number
//   queue:{queue}:pending      zset   Pending ids that may be claimed,
//                                     of jobs without a namespace, scored
//                                     by `pending_score`
//   queue:{queue}:pending:{ns} zset   the same, of namespace ns
//   queue:{queue}:held[:{ns}]  zset   ids a claim met in that pending
//                                     set and could not take (their
//                                     records unreadable or gone), until
//                                     they are set aside; scored by when a
//                                     claim looks at them next
//                                     (redis/set_aside.hpp). They are still
//                                     Pending in every other index.
//   jobs:pending_split         string "1" once the store's namespaced
//                                     jobs wait in their own sets
//                                     (redis/pending_layout.hpp)
//   jobs:by_queue:{queue}      set    active ids of the queue
//   jobs:by_task:{task}        set    active ids of the task
//   jobs:all                   zset   active ids, score -created_at
//   jobs:unique:{key}          string id holding the unique key
//   jobs:debounce:{ns}:{key}   zset   active ids, score created_at
//   jobs:cancel_requested      set    Running ids asked to cancel
//   job:{id}:depends_on        set    the job's dependencies
//   job:{id}:dependents        set    the jobs depending on it
//   job:{id}:awaiting          hash   a Pending job still waiting on
//                                     dependencies: `count` not yet
//                                     completed, and the `queue`, the
//                                     `namespace` (when it has one) and
//                                     pending `score` it takes after
//   job_errors:{id}            list   JobError JSON, one per attempt
//   claim_receipt:{owner}      list   the token of the owner's last claim
//                                     that took jobs, then their ids
//   jobs:set_aside             hash   id -> why, noted by a claim of the
//                                     earlier version (redis/set_aside.hpp)
//   archived:{id}, archived:status:{n}, archived:by_queue:{queue},
//   archived:all (score: archive time), archived:expiry
//   ns_jobs:{ns}:{queue}:{n}   set    ids of namespace ns's jobs of the
//                                     queue, active and archived, by the
//                                     JobStatus number their record holds
//   ns_queues:{ns}             set    the queues with a job of namespace ns
//
// A namespace's counts read the sizes of its own sets, never a record of
// another namespace (redis/namespace_counts.hpp); every move of a job keeps
// them with its status sets, in the same script (the prelude's `recount`).
// A store written before them has them built once as it opens
// (redis/namespace_index.hpp).
//
// A Pending job that still waits on a dependency has job:{id}:awaiting
// and is kept out of its pending set: the claim walks only the set of its
// queue and namespace, so jobs waiting, and jobs of other namespaces, cost
// it nothing. The completion of its last dependency deletes the hash and
// puts it in the pending set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// The record's text: the Job JSON with an empty payload and no result, and
// the payload's size when it has one.
std::string encode_job(const Job& job);
// The job a GET of its record answered; absent for nil. A record that is
// not Job JSON is CoreError::Json, another reply type CoreError::Redis.
// The bytes are the record's own: empty unless it holds them inline.
Result<std::optional<Job>> decode_job(const Reply& reply);
// The job's bytes from the GETs of its payload and result keys: a key
// that holds something replaces what the record said.
Status attach_bytes(Job& job, const Reply& payload, const Reply& result);
// The job a GET of its record and of its two byte keys answered.
Result<std::optional<Job>> decode_job(const Reply& record, const Reply& payload, const Reply& result);

// The pending set orders by priority first, higher first (clamped to
// 0..999), then by scheduled_at: (1000 - priority) * 10^13 + scheduled_at,
// saturating. The multiplier keeps any millisecond time of this era below
// one priority step.
std::int64_t pending_score(std::int32_t priority, std::int64_t scheduled_at);
// The first score of the band of `priority`: a job of the band is due at
// `now` while its score is at most the start plus `now`.
std::int64_t pending_band_start(std::int32_t priority);

// The job keys, after the backend's prefix.
std::string job_key(const RedisBackend& backend, std::string_view id);
std::string archived_key(const RedisBackend& backend, std::string_view id);
std::string status_set_key(const RedisBackend& backend, JobStatus status);
std::string archived_status_set_key(const RedisBackend& backend, JobStatus status);
// The pending set of the queue's jobs of `namespace_` (without one, of the
// jobs that have none). The job scripts build it with the prelude's
// `pending_key` (redis/job_lua.cpp), by the same rule.
std::string queue_pending_key(const RedisBackend& backend, std::string_view queue,
                              const std::optional<std::string>& namespace_);
// The holding set of the records a claim met in that pending set and
// could not take; the claim's script builds it by the same rule.
std::string queue_held_key(const RedisBackend& backend, std::string_view queue,
                           const std::optional<std::string>& namespace_);
std::string pending_split_key(const RedisBackend& backend);
std::string by_queue_key(const RedisBackend& backend, std::string_view queue);
std::string archived_by_queue_key(const RedisBackend& backend, std::string_view queue);
std::string by_task_key(const RedisBackend& backend, std::string_view task_name);
std::string namespace_count_key(const RedisBackend& backend, std::string_view namespace_, std::string_view queue,
                                JobStatus status);
std::string namespace_queues_key(const RedisBackend& backend, std::string_view namespace_);
std::string unique_key(const RedisBackend& backend, std::string_view key);
// The namespace part is "-" without a namespace, else "{length}:{ns}", so
// that no namespace and debounce key pair can spell another's key.
std::string debounce_key(const RedisBackend& backend, const std::optional<std::string>& namespace_,
                         std::string_view key);
std::string depends_on_key(const RedisBackend& backend, std::string_view id);
std::string dependents_key(const RedisBackend& backend, std::string_view id);
std::string awaiting_key(const RedisBackend& backend, std::string_view id);
// Live jobs that carry expires_at, scored by it: the expiry sweep reads
// only those whose time has passed, never the whole pending set.
std::string expiring_key(const RedisBackend& backend);
std::string job_errors_key(const RedisBackend& backend, std::string_view id);
std::string payload_key(const RedisBackend& backend, std::string_view id);
std::string result_key(const RedisBackend& backend, std::string_view id);
// Where a completion's result waits, within the completion's transaction,
// for the script to move it to its place.
std::string staged_result_key(const RedisBackend& backend, std::string_view id);

}  // namespace drovek::redis
