#pragma once
// The pending sets of namespaces. A job with a namespace waits in a pending
// set of its own namespace (queue:{queue}:pending:{namespace}), so that a
// claim reads only the jobs it may take; a job without one keeps
// queue:{queue}:pending. A store written before namespaces had sets of
// their own holds their jobs in the queue's set: opening it moves them
// once, and marks the store so that later opens cost one read.
#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Moves the pending jobs of namespaces that still sit in their queue's
// shared set to their namespace's set, keeping their scores, and names the
// namespace in the wait hash of those still waiting on dependencies (which
// is where their release puts them). A few hundred jobs per script, so the
// server stays open to other clients meanwhile; moving a job twice (two
// processes opening at once) changes nothing.
Status redis_split_pending_by_namespace(const RedisBackend& backend);

}  // namespace drovek
