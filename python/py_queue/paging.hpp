#pragma once
// What the paged listings share: the cursor a keyset page is continued
// from, written "<sort key>:<id>", and the checks of limit and offset.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job_listing.hpp"

namespace drovek::python {

// The position `after` names; ValueError "invalid cursor: {}" when it names
// none: the key must be a decimal number that is not negative (a sign is
// allowed, and -0 reads as 0), the id everything after the first colon,
// itself perhaps holding colons, and not empty.
std::optional<PagePosition> parse_optional_cursor(const std::optional<std::string>& after);

// The cursor of the page after one whose last row is (sort_key, id): only
// after a full page, even when nothing follows it (the next call then
// returns an empty page and None).
std::optional<std::string> next_cursor(std::size_t rows, std::int64_t limit, std::int64_t sort_key,
                                       const std::string& id);

// ValueError "limit and offset must be non-negative".
void check_limit_and_offset(std::int64_t limit, std::int64_t offset);
// ValueError "limit must be non-negative".
void check_limit(std::int64_t limit);

}  // namespace drovek::python
