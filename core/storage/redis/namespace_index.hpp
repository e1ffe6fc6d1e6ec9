#pragma once
// The namespaces' count sets (ns_jobs:{ns}:{queue}:{n} and ns_queues:{ns},
// job_codec.hpp) of a store that lacks them: one written before them, or
// one whose sets were lost under its workers (a dump restored from before
// them, keys deleted). A walk of jobs:all, then of archived:all, by ZSCAN,
// a few hundred records per script, so the server stays open to other
// clients between steps whatever the store holds, builds them. Each step
// stores where the walk stands (layout:ns_count_walk), so that a walk cut
// off half way goes on from there; the last marks the store
// (layout:ns_counted), and nothing but this walk sets that mark: no write
// of this version can vouch for sets it did not build. A store is walked
// as it opens, whole, and a running worker's maintenance that finds the
// mark gone walks a bounded part per call until it is back; meanwhile a
// namespace's running counts, which its concurrency caps read, are read
// from the running jobs' records (namespace_counts.hpp).
//
// Each step puts each job it reads in the set of its namespace, queue and
// status, and in no other, as one script: a job that moves meanwhile is
// moved in its sets by the script that moves it (and one not walked yet
// lands in the set of its new status), so the walk and the moves
// of this version's processes never disagree, and two processes that walk
// at once only walk twice. A job archived before the walk reaches it in
// jobs:all is found in archived:all, which is walked after. A record that
// does not read (not a string, not JSON, no text namespace, queue or
// status) is passed by with the warning the listings give: it is counted
// nowhere.
//
// The walk does not start while a worker of an earlier version beats
// (earlier_workers.hpp): that worker moves jobs without moving them in
// their sets, so the open is refused, naming it, and a running worker's
// maintenance logs that refusal, until it is stopped.
#include <cstddef>
#include <string>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// The key that holds "1" once the store's namespaces have their count sets.
std::string redis_namespaces_counted_key(const RedisBackend& backend);

// Builds the count sets, unless the store is marked: the whole walk, from
// where it stands.
Status redis_count_namespaces(const RedisBackend& backend);
// At most `steps` steps of that walk, unless the store is marked.
Status redis_resume_namespace_count(const RedisBackend& backend, std::size_t steps);

}  // namespace drovek
