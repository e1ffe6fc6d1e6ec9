#pragma once
// IN lists built from collected ids can be arbitrarily long (a fan-out with
// tens of thousands of dependents), while SQLite limits the binds of one
// statement; such lists are run as statements of at most 500 ids each.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace drovek::sql_ops {

inline constexpr std::size_t kInListChunk = 500;

// Calls `each(span)` for consecutive slices of `ids`; stops at the first error.
template <class Each>
Status for_each_chunk(std::span<const std::string> ids, Each&& each) {
  for (std::size_t start = 0; start < ids.size(); start += kInListChunk) {
    const std::size_t count = std::min(kInListChunk, ids.size() - start);
    DROVEK_TRY(each(ids.subspan(start, count)));
  }
  return {};
}

}  // namespace drovek::sql_ops
