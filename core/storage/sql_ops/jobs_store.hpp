#pragma once
// Putting jobs into a queue: one, a batch, or one per unique key. Each call
// writes its jobs and their dependency rows in one transaction; one invalid
// dependency stores nothing of the call.
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

Result<Job> store_job(sql::ConnectionPool& pool, NewJob request);
// Stores the job and its dependency rows on `connection`, inside a write
// transaction that the caller holds and commits with writes of its own, and
// announces the job when it is claimable at once. A dependency may be a job
// stored earlier in the same transaction.
Result<Job> store_job_in(sql::Connection& connection, NewJob request);
Result<std::vector<Job>> enqueue_batch(sql::ConnectionPool& pool, std::vector<NewJob> requests);
// Returns the active (Pending or Running) job that already holds the key, of
// any namespace, instead of storing a second one.
Result<Job> enqueue_unique(sql::ConnectionPool& pool, NewJob request);
Result<std::vector<Job>> enqueue_unique_batch(sql::ConnectionPool& pool, std::vector<NewJob> requests);

}  // namespace drovek::sql_ops
