#pragma once
// A dead-letter entry on Redis: the JSON under dlq:{entry id}, indexed in
// dlq:all by its failed_at. Its payload's bytes, when it has any, sit as
// they are under dlq:{entry id}:payload, and the record's "payload" is
// empty; an entry written before that key existed holds its payload
// inline and has no key, and is read and removed as it stands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

#include "core/storage/job.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek::redis {

// The entry of a job dead-lettered at `failed_at`: its metadata is
// `marker` when one is given, its dead-letter retry count comes from the
// job's own metadata either way.
DeadJobEntry dead_job_entry(const Job& job, std::string entry_id, const std::string& error, std::int64_t failed_at,
                            const std::optional<std::string>& marker);
// One object, members in the entry's field order, absent values as null.
std::string encode_dead_job_entry(const DeadJobEntry& entry);

std::string dead_letter_key(const RedisBackend& backend, std::string_view entry_id);
std::string dead_letter_payload_key(const RedisBackend& backend, std::string_view entry_id);

// An object with every member but error, metadata, notes, result_ttl_ms,
// namespace and dlq_retry_count (0 when missing) required, or the array of
// the sixteen values (fifteen: no dlq_retry_count).
Result<DeadJobEntry> decode_dead_job_entry(std::string_view text);

// An entry with a time-to-live of its own is past retention once
// failed_at + result_ttl_ms (never when it overflows) is at or before
// `now`; one without, once it failed before the window's cut-off.
bool past_retention(const DeadJobEntry& entry, std::optional<std::int64_t> window_cutoff, std::int64_t now);

}  // namespace drovek::redis
