#include "core/scheduler/jitter.hpp"

#include <random>

#include "core/time.hpp"

namespace drovek::scheduler {

namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::uint64_t random_u64() { return generator()(); }

std::int64_t jitter_ms(std::int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<std::int64_t> pick(0, n);
  return pick(generator());
}

std::int64_t put_back_at(std::int64_t now, std::int64_t base_ms) {
  return sat_add(now, sat_add(base_ms, jitter_ms(base_ms / 2)));
}

}  // namespace drovek::scheduler
