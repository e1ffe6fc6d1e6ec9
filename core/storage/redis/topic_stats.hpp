#pragma once
// How far topic subscribers trail on Redis: the lag of each log
// subscription behind its stream, and the delivery jobs of each
// subscription as its backlog indexes count them (sub:pending, sub:running
// and sub:dead, kept by the job scripts), without reading a job.
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/topic_records.hpp"

namespace drovek {

// One row per log subscription, paused ones included.
Result<std::vector<TopicLogStats>> redis_topic_log_stats(const RedisBackend& backend);
// One row per subscription, of either mode, paused ones included.
Result<std::vector<TopicBacklogStats>> redis_topic_backlog_stats(const RedisBackend& backend);

}  // namespace drovek
