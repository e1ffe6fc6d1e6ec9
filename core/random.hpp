#pragma once
// Randomness that spreads work out in time: jobs refused together, retries
// of many jobs, writers that lost the same race. Not for ids or secrets.
#include <cstdint>

namespace drovek {

// A uniform draw over the whole unsigned 64-bit range, from a generator of
// the calling thread.
std::uint64_t random_u64();

// A uniform draw from 0 to n inclusive; 0 when n <= 0.
std::int64_t random_up_to(std::int64_t n);

}  // namespace drovek
