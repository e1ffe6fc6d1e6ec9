/*
 * Turns cursor text into a keyset position and back, and rejects negative page bounds with a
 * ValueError. Parsing reports failure as an empty optional, and the public wrapper raises on that,
 * so a missing cursor and a malformed one stay distinct. What next_cursor writes for a
 * non-negative key and a non-empty id parses back to the same pair.
 */
#include "python/py_queue/paging.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "python/bind/errors.hpp"

namespace drovek::python {

namespace {

std::optional<PagePosition> parse_cursor(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view key = text.substr(0, colon);
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "+-5" and "--5" fail.
  if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  // A key too large for 64 bits sets error, while trailing text, as in "12x:id", leaves end short
  // of the key's end. Either one rejects the cursor.
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc{} || end != key.data() + key.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return PagePosition{value, std::string(text.substr(colon + 1))};
}

}  // namespace

std::optional<PagePosition> parse_optional_cursor(const std::optional<std::string>& after) {
  if (!after) return std::nullopt;
  std::optional<PagePosition> position = parse_cursor(*after);
  if (!position) bind::raise_value_error(fmt::format("invalid cursor: {}", *after));
  return position;
}

std::optional<std::string> next_cursor(std::size_t rows, std::int64_t limit, std::int64_t sort_key,
                                       const std::string& id) {
  // With limit 0 the row count is never below the limit, so the zero-row test is what keeps an
  // empty page from yielding a cursor.
  if (rows == 0 || static_cast<std::int64_t>(rows) < limit) return std::nullopt;
  return fmt::format("{}:{}", sort_key, id);
}

void check_limit_and_offset(std::int64_t limit, std::int64_t offset) {
  if (limit < 0 || offset < 0) bind::raise_value_error("limit and offset must be non-negative");
}

void check_limit(std::int64_t limit) {
  if (limit < 0) bind::raise_value_error("limit must be non-negative");
}

}  // namespace drovek::python
