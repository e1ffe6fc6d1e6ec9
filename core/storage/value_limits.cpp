/*
 * Derives each backend's size limits by integer arithmetic and checks sizes against them, a size
 * equal to the limit still passing.
 */
#include "core/storage/value_limits.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace drovek {

ValueLimits sqlite_value_limits_for(std::int64_t longest_value) {
  // Dividing first keeps the product from overflowing; 1,000,000,000 gives 400,000,000. A limit of
  // 0 or less leaves room for empty values only.
  const std::uint64_t value = longest_value <= 0 ? 0 : static_cast<std::uint64_t>(longest_value) / 5 * 2;
  return {value, value};
}

ValueLimits postgres_value_limits() { return {kPostgresValueLimit, kPostgresValueLimit}; }

ValueLimits redis_value_limits_for(std::uint64_t proto_max_bulk_len) {
  // For 536,870,912 this gives 503,316,480, and a quarter of that, 125,829,120, for a schedule.
  const std::uint64_t value = proto_max_bulk_len / 16 * 15;
  return {value, value / 4};
}

Status check_value_size(std::string_view what, std::uint64_t size, std::uint64_t limit) {
  if (size <= limit) return {};
  return CoreError::invalid_input(fmt::format(
      "{} is {} bytes, more than this store can keep and give back ({} bytes at most)", what, size, limit));
}

Status check_payloads(std::span<const NewJob> requests, const ValueLimits& limits) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::uint64_t size = requests[i].payload.size();
    if (size <= limits.value) continue;
    // The first payload over the limit ends the check; its index in the message counts from 0.
    return check_value_size(requests.size() == 1 ? std::string("payload") : fmt::format("payload {} of the batch", i),
                            size, limits.value);
  }
  return {};
}

}  // namespace drovek
