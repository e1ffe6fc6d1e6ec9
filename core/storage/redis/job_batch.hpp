#pragma once
// Reading many job records in one round trip, their bytes when wanted, and
// the form a listing returns them in.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

enum class RecordPlace { Active, Archived };

// The records of `ids` (job:{id} or archived:{id}) with one MGET, in the
// order of the ids; absent where the record is gone. A record that does not
// read as a job is absent too, named in a warning: one bad record must not
// fail every listing, count and sweep that meets it.
Result<std::vector<std::optional<Job>>> load_jobs(Connection& connection, const RedisBackend& backend,
                                                  RecordPlace place, const std::vector<std::string>& ids);

// The records hold no bytes: this reads the payload and result keys of
// `jobs` in one round trip and puts what they hold in place.
Status load_bytes(Connection& connection, const RedisBackend& backend, std::vector<Job>& jobs);

// The job of a record that a batch read, absent for nil or, with a
// warning naming `key`, for a record that does not read as a job.
std::optional<Job> readable_job(const Reply& record, const std::string& key);

// A listed job carries neither payload nor result: a page of them must not
// carry every job's data over the connection to the caller.
Job listed(Job job);

}  // namespace drovek::redis
