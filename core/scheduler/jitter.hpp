#pragma once
// Jobs refused together must not all come back in the same instant.
#include <cstdint>

namespace drovek::scheduler {

// The instant a put-back job becomes due: now + base + a uniform draw of up
// to base / 2 milliseconds, saturating.
std::int64_t put_back_at(std::int64_t now, std::int64_t base_ms);

}  // namespace drovek::scheduler
