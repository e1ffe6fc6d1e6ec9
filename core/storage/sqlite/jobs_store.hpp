#pragma once
// Putting jobs into an SQLite queue: one, a batch, or one per unique key.
// Each call writes its jobs and their dependency rows in one transaction;
// one invalid dependency stores nothing of the call.
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<Job> sqlite_store_job(const SqliteBackend& backend, NewJob request);
Result<std::vector<Job>> sqlite_enqueue_batch(const SqliteBackend& backend, std::vector<NewJob> requests);
// Returns the active (Pending or Running) job that already holds the key, of
// any namespace, instead of storing a second one.
Result<Job> sqlite_enqueue_unique(const SqliteBackend& backend, NewJob request);
Result<std::vector<Job>> sqlite_enqueue_unique_batch(const SqliteBackend& backend, std::vector<NewJob> requests);

}  // namespace drovek
