/*
 * Converts queue settings and per-task Python configurations into the scheduler's own records.
 * Numbers are brought into the range of their target type before each narrowing or sign-changing
 * cast, and times given in seconds become milliseconds. Task texts are parsed here too, so a bad
 * rate or on_excess word raises while the configuration is converted, before any job uses it.
 */
#include "python/worker/task_settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/scheduler/rate.hpp"
#include "core/storage/contract.hpp"
#include "core/time.hpp"
#include "python/bind/errors.hpp"

namespace drovek::python {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

scheduler::SchedulerConfig scheduler_config_for(const PyQueue& queue, std::size_t workers, bool prefork,
                                                std::int32_t coroutine_concurrency) {
  scheduler::SchedulerConfig config;
  // Capped before the cast, since an unsigned value above kInt64Max would turn into a negative
  // interval.
  config.poll_interval = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(queue.scheduler_poll_interval_ms, kInt64Max)));
  // A setting of 0 becomes 1, so a batch always has room for a job.
  config.batch_size = std::max<std::uint64_t>(queue.scheduler_batch_size, 1);
  // A prefork child runs one job at a time, and nothing is claimed ahead of a
  // free child: a claimed job's time-out runs from its claim, so one left
  // waiting in the pool behind a long job could be timed out by maintenance
  // and retried while it still waits to run.
  config.in_flight_cap = prefork ? workers : workers + static_cast<std::uint64_t>(coroutine_concurrency);
  config.reap_interval = queue.scheduler_reap_interval;
  config.periodic_interval = 60;
  config.cleanup_interval = queue.scheduler_cleanup_interval;
  config.dlq_auto_retry_interval = 60;
  // A negative setting becomes 0; cast directly, -1 would become 4294967295 retries.
  config.dlq_auto_retry_max = static_cast<std::uint32_t>(std::max(queue.dlq_auto_retry_max, 0));
  config.dlq_auto_retry_delay_ms = queue.dlq_auto_retry_delay_ms;
  config.result_ttl_ms = queue.result_ttl_ms;
  config.retention = queue.retention;
  return config;
}

std::int64_t seconds_to_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  // The cap keeps the multiplication near the int64 range. As a double, kInt64Max rounds up to
  // 2^63, which no int64 holds, so the comparison below catches that value before the cast, which
  // would be undefined for it. An ordinary 1.2345 seconds is truncated to 1234 ms.
  const double cap = static_cast<double>(kInt64Max) / 1000.0;
  const double ms = std::trunc(std::min(seconds, cap) * 1000.0);
  if (ms >= static_cast<double>(kInt64Max)) return kInt64Max;
  return static_cast<std::int64_t>(ms);
}

// An absent text means no rate is set. The field name is passed in so that rate_limit and
// retry_budget share this parser and the error still says which of them was wrong.
std::optional<scheduler::RateSpec> parse_task_rate(const std::optional<std::string>& text, const char* field,
                                                   const std::string& task_name) {
  if (!text) return std::nullopt;
  if (auto rate = scheduler::parse_rate(*text)) return rate;
  bind::raise_value_error(fmt::format("invalid {} {} for task {}: expected a rate like \"100/m\"", field,
                                      quote_setting_value(*text), task_name));
}

// An absent text counts as "defer". The match is exact, so "Drop" raises rather than falling back
// to either behaviour.
bool parse_on_excess_drop(const std::optional<std::string>& text, const std::string& task_name) {
  if (!text || *text == "defer") return false;
  if (*text == "drop") return true;
  bind::raise_value_error(fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"",
                                      quote_setting_value(*text), task_name));
}

scheduler::TaskConfig task_config_from(const PyTaskConfig& source) {
  scheduler::TaskConfig config;
  config.max_retries = source.max_retries;
  // An empty list is kept as an empty vector, which stays distinct from no list at all.
  if (source.retry_delays) {
    std::vector<std::int64_t> delays;
    delays.reserve(source.retry_delays->size());
    for (double seconds : *source.retry_delays) delays.push_back(seconds_to_ms(seconds));
    config.retry_delays_ms = std::move(delays);
  }
  config.retry_backoff_ms = seconds_to_ms(source.retry_backoff);
  // The source value is in seconds; without one the ceiling is 300,000 ms, which is five minutes.
  config.max_retry_delay_ms = source.max_retry_delay ? sat_mul(1000, *source.max_retry_delay) : 300'000;
  config.rate_limit = parse_task_rate(source.rate_limit, "rate_limit", source.name);
  config.retry_budget = parse_task_rate(source.retry_budget, "retry_budget", source.name);
  // The threshold switches the breaker on: without it the other breaker settings are ignored. With
  // a threshold alone, the window is 60,000 ms, the cooldown 300,000 ms, and half-open allows 5
  // probes with a success rate of 0.8.
  if (source.circuit_breaker_threshold) {
    scheduler::BreakerSettings breaker;
    breaker.threshold = *source.circuit_breaker_threshold;
    breaker.window_ms = sat_mul(1000, source.circuit_breaker_window.value_or(60));
    breaker.cooldown_ms = sat_mul(1000, source.circuit_breaker_cooldown.value_or(300));
    breaker.half_open_max_probes = source.circuit_breaker_half_open_probes.value_or(5);
    breaker.half_open_success_rate = source.circuit_breaker_half_open_success_rate.value_or(0.8);
    config.circuit_breaker = breaker;
  }
  config.on_excess_drop = parse_on_excess_drop(source.on_excess, source.name);
  if (source.max_in_flight_per_task) {
    // Zero and negative limits become 1, which also keeps the unsigned cast from making -1 a huge
    // limit. An unset limit is left as the record's default.
    config.max_in_flight_per_task = static_cast<std::uint64_t>(std::max(*source.max_in_flight_per_task, 1));
  }
  config.max_concurrent = source.max_concurrent;
  return config;
}

}  // namespace drovek::python
