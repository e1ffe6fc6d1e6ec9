#pragma once
// Jobs written straight into a Redis store, keyed and indexed as the job
// road leaves them, and ways to look at what is left of them. The records
// hold their bytes inline, as records written before the payload and
// result keys do, so every case built on them reads that form too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek::testing {

// A job finished with `status` at `completed_at` (none for a job that never
// got one), with a payload and a result the listings must not carry.
Job finished_job(std::string id, JobStatus status, std::optional<std::int64_t> completed_at,
                 std::optional<std::string> namespace_ = std::nullopt);

// The record and every archived index entry, the archive time being
// completed_at (or `archived_at` for a job without one). `with_expiry`
// false leaves archived:expiry as an archive from before that index left it.
void put_archived(const RedisBackend& backend, const Job& job, std::optional<std::int64_t> archived_at = {},
                  bool with_expiry = true);

// An active (Pending or Running) job's record and its indexes, as a store or
// a claim leaves them.
void put_active(const RedisBackend& backend, const Job& job);

// The members of a set or sorted set, sorted.
std::vector<std::string> members(const RedisBackend& backend, const std::string& key);

bool exists(const RedisBackend& backend, const std::string& key);

std::vector<std::string> ids_of(const std::vector<Job>& jobs);

}  // namespace drovek::testing
