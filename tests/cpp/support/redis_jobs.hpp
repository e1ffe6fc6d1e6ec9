#pragma once
// Making and moving jobs on the test Redis backend, for the job tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::testing {

NewJob redis_new_job(std::string queue = "q", std::int32_t priority = 0, std::int64_t scheduled_at = 1'000);

Job redis_store(const RedisBackend& backend, NewJob request);

// The next due job of queue "q" (of no namespace), claimed by "w1".
std::optional<Job> redis_claim(const RedisBackend& backend, const std::vector<std::string>& queues = {"q"},
                               const std::optional<std::string>& namespace_ = std::nullopt);

Job redis_stored(const RedisBackend& backend, const std::string& id);

// An answer that must be a yes; an error fails the test.
bool redis_yes(const Result<bool>& answer);

std::int64_t redis_count(const RedisBackend& backend, const redis::Command& command);

}  // namespace drovek::testing
