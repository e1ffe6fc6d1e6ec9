#pragma once
// The scheduler's settings: what run_worker hands over for the whole
// scheduler, per task and per queue. Plain records, filled before the loop
// starts and only read afterwards.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/scheduler/retention_config.hpp"

namespace drovek::scheduler {

// A parsed rate such as "100/m": a token bucket of `capacity` tokens that
// gains `refill_per_sec` tokens a second.
struct RateSpec {
  double capacity = 0;
  double refill_per_sec = 0;
  bool operator==(const RateSpec&) const = default;
};

struct BreakerSettings {
  std::int32_t threshold = 0;
  std::int64_t window_ms = 60'000;
  std::int64_t cooldown_ms = 300'000;
  std::int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
};

struct SchedulerConfig {
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::uint64_t> in_flight_cap;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::optional<RetentionConfig> retention;
  std::chrono::milliseconds poll_interval{50};
  // 1 selects the single-claim path, 2 or more the batch path.
  std::uint64_t batch_size = 1;
  std::uint32_t reap_interval = 100;
  std::uint32_t periodic_interval = 60;
  std::uint32_t cleanup_interval = 1200;
  std::uint32_t dlq_auto_retry_max = 1;
  std::uint32_t dlq_auto_retry_interval = 60;
};

struct TaskConfig {
  std::optional<RateSpec> rate_limit;
  std::optional<BreakerSettings> circuit_breaker;
  std::optional<RateSpec> retry_budget;
  std::optional<std::uint64_t> max_in_flight_per_task;
  std::optional<std::vector<std::int64_t>> retry_delays_ms;
  std::int64_t retry_backoff_ms = 1000;
  std::int64_t max_retry_delay_ms = 300'000;
  std::int32_t max_retries = 3;
  std::optional<std::int32_t> max_concurrent;
  // on_excess "drop": a job over a rate limit is dead-lettered, not deferred.
  bool on_excess_drop = false;
};

struct QueueConfig {
  std::optional<RateSpec> rate_limit;
  std::optional<std::int32_t> max_concurrent;
};

struct CodelParams {
  std::int64_t target_ms = 0;
  std::int64_t interval_ms = 0;
};

}  // namespace drovek::scheduler
