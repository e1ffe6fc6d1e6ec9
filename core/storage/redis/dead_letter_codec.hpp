#pragma once
// A dead-letter entry on Redis: the JSON under dlq:{entry id}, indexed in
// dlq:all by its failed_at.
#include <string>

#include "core/storage/job.hpp"
#include "core/storage/records.hpp"

namespace drovek::redis {

// The entry of a job dead-lettered at `failed_at`: its metadata is
// `marker` when one is given, its dead-letter retry count comes from the
// job's own metadata either way.
DeadJobEntry dead_job_entry(const Job& job, std::string entry_id, const std::string& error, std::int64_t failed_at,
                            const std::optional<std::string>& marker);
// One object, members in the entry's field order, absent values as null.
std::string encode_dead_job_entry(const DeadJobEntry& entry);

}  // namespace drovek::redis
