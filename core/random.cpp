/*
 * Draws random numbers from one engine per thread, seeded at that thread's first draw, so callers
 * share no state and need no lock.
 */
#include "core/random.hpp"

#include <random>

namespace drovek {

namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::uint64_t random_u64() { return generator()(); }

std::int64_t random_up_to(std::int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<std::int64_t> pick(0, n);
  return pick(generator());
}

}  // namespace drovek
