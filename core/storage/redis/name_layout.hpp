#pragma once
// Keys of a store written before names were escaped in them (key_names.hpp)
// move to the keys the same names have now, once, as the store opens: a
// pending job of a queue "emails:high" is then claimed, a schedule
// "cleanup:daily" fires, a lock held under "lock:drovek:retention" is seen,
// and the jobs of a queue "a%3Ab" stay that queue's instead of being read
// as "a:b"'s. The store is then marked, so that later opens cost one read.
//
// Until it is marked, every key of the store is of the earlier layout:
// nothing of this version writes to it before its open has moved it. So
// every key whose names the escape changes moves (old_key_names.hpp reads
// a key back to its names): the records and indexes named by one caller's
// name (cb, periodic, lock, worker, queue:{queue}:pending, jobs:by_queue,
// jobs:by_task, jobs:unique, archived:by_queue, metrics:by_task, topic,
// subs:by_topic, subs:by_owner, wf:def:by_name) and a workflow node's
// record, by their shape; a subscription's record by the names it holds;
// its backlog of delivery jobs job by job, by the names each job holds; its
// lease state by the subscriptions the store knows; the members of subs:all
// and subs:by_owner, which hold the two names. Members of other sets, hash
// fields and the names inside records hold names as they stand in both
// layouts; keys of generated ids (jobs, archived jobs, dead letters, logs,
// metrics, runs) hold no character the escape changes; rate-limit and
// debounce keys keep their text unescaped in both.
//
// The store is read once, and what to move is stored as a plan whose steps
// run in order with a count of those made (layout_plan.hpp): a move that
// stops half way resumes where it stopped, and no key is moved twice. One
// process moves at a time, under a lease; one that dies lets it lapse.
//
// A store that an earlier version's worker still works (a heartbeat within
// the liveness window under its key as it stood) is not opened, and
// nothing moves (earlier_workers.hpp).
//
// A key that cannot be read back to one name (two subscriptions whose
// names, joined with ":", gave one lease key; a subscription whose record
// another one's overwrote) and a record whose new key already holds one are
// left where they are and named in one warning, by the process whose open
// marks the store. Only keys under the store's prefix are walked.
#include <string>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// The key that holds "1" once the store's keys are those of escaped names.
std::string redis_names_escaped_key(const RedisBackend& backend);

// Moves the store's keys of the earlier layout, unless it is marked.
Status redis_escape_names_in_keys(const RedisBackend& backend);

}  // namespace drovek
