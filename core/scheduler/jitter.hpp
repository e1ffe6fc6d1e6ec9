#pragma once
// Randomness for the scheduler: jobs refused together must not all come
// back in the same instant, and retries spread over their window.
#include <cstdint>

namespace drovek::scheduler {

// A uniform draw over the whole unsigned 64-bit range, from a generator of
// the calling thread.
std::uint64_t random_u64();

// A whole number of milliseconds from 0 to n inclusive; 0 when n <= 0.
std::int64_t jitter_ms(std::int64_t n);

// The instant a put-back job becomes due: now + base + jitter(base / 2),
// saturating.
std::int64_t put_back_at(std::int64_t now, std::int64_t base_ms);

}  // namespace drovek::scheduler
