#pragma once
// Replays on Redis: a job stored again as a new job, and the record of
// each replay, JSON under replay:{id}, listed per replayed job by
// replay:by_original:{job_id} in the order recorded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

Result<std::optional<std::string>> redis_replay_job(const RedisBackend& backend, const std::string& job_id,
                                                    const std::optional<std::string>& namespace_);
Status redis_record_replay(const RedisBackend& backend, const ReplayRecord& record);
// The job's replays, newest first; equal times keep the order recorded. A
// record that is gone is passed over; one that does not read fails the
// listing.
Result<std::vector<ReplayRecord>> redis_get_replay_history(const RedisBackend& backend, const std::string& job_id);

namespace redis {
std::string encode_replay_entry(const ReplayRecord& record);
Result<ReplayRecord> decode_replay_entry(std::string_view text);
}  // namespace redis

}  // namespace drovek
