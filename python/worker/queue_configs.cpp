/*
 * Turns one JSON object, keyed by queue name, into entries of the scheduler state's per-queue
 * tables. Each setting is read by itself, so a bad value drops that setting and leaves the queue's
 * others in force.
 */
#include "python/worker/queue_configs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

#include "core/json/document.hpp"
#include "core/scheduler/rate.hpp"

namespace drovek::python {

namespace {

using Json = nlohmann::json;

// A JSON integer that fits in 64 signed bits; floats such as 5.0 are not.
std::optional<std::int64_t> signed_integer(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  // Tested first because the library's is_number_integer is also true for unsigned values. Without
  // the range check, 9223372036854775808, one above the signed maximum, would come out negative.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<scheduler::CodelParams> read_queue_codel(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto target = signed_integer(settings, "codel_target_ms");
  auto interval = signed_integer(settings, "codel_interval_ms");
  // Both values are needed and must be above zero: a target of 5 with no interval, or with an
  // interval of 0, gives no parameters at all.
  if (!target || !interval || *target <= 0 || *interval <= 0) return std::nullopt;
  return scheduler::CodelParams{*target, *interval};
}

scheduler::QueueConfig read_queue_config(const Json& settings) {
  scheduler::QueueConfig config;
  if (!settings.is_object()) return config;
  if (auto rate = settings.find("rate_limit"); rate != settings.end() && rate->is_string()) {
    config.rate_limit = scheduler::parse_rate(rate->get<std::string>());
  }
  if (auto cap = signed_integer(settings, "max_concurrent")) config.max_concurrent = static_cast<std::int32_t>(*cap);
  return config;
}

bool is_lifo(const Json& settings) {
  if (!settings.is_object()) return false;
  auto order = settings.find("dispatch_order");
  // The match is exact: "LIFO" or any other text leaves the queue out of lifo_queues.
  return order != settings.end() && order->is_string() && order->get<std::string>() == "lifo";
}

}  // namespace

void read_queue_configs(scheduler::SchedulerState& state, const std::optional<std::string>& text) {
  if (!text) return;
  const std::optional<Json> parsed = json::parse_document(*text);
  if (!parsed || !parsed->is_object()) return;
  for (const auto& [queue, settings] : parsed->items()) {
    if (auto codel = read_queue_codel(settings)) state.codel_params.insert_or_assign(queue, *codel);
    if (is_lifo(settings)) state.lifo_queues.insert_or_assign(queue, 1);
    // Stored for every queue named, even when its settings are not an object, which gives a
    // default config. The two tables above get an entry only when the setting is present and
    // valid, and an entry already there is not removed.
    state.queue_configs.insert_or_assign(queue, read_queue_config(settings));
  }
}

}  // namespace drovek::python
