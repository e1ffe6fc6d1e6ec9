#pragma once
// Storing jobs on Redis: a job, with its dependency edges, unique key and
// debounce entry, is written by one script that checks first and writes
// after, so a batch is stored whole or not at all. A job with dependencies
// not yet complete waits outside its queue's pending set (see job_codec).
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// A dependency that is gone, dead, cancelled or of another namespace fails
// with DependencyNotFound; a unique key held by a live job fails with
// InvalidInput. Nothing is stored then.
Result<Job> redis_insert_job(const RedisBackend& backend, NewJob request);
Result<std::vector<Job>> redis_enqueue_batch(const RedisBackend& backend, std::vector<NewJob> requests);
// The live job holding the unique key, of any namespace, instead of a new
// one, whatever the request's dependencies; in a batch, a later request
// finds an earlier one with its key. A request whose key no live job holds
// is refused for a dependency as above.
Result<Job> redis_enqueue_unique(const RedisBackend& backend, NewJob request);
Result<std::vector<Job>> redis_enqueue_unique_batch(const RedisBackend& backend, std::vector<NewJob> requests);

}  // namespace drovek
