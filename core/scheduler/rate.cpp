/*
 * Turns a text such as "100/m" into a bucket's capacity and refill rate. The text is split at its
 * one slash, both halves are trimmed of blanks, and each is then parsed by its own helper. If
 * either half fails, the whole text gives no rate.
 */
#include "core/scheduler/rate.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace drovek::scheduler {
namespace {

// Length of the Unicode white-space character (UTF-8) at the start of `s`,
// or 0. Users paste rates from documents, so more than ASCII blanks occur.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                                            // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Tries suffixes of 1, 2 and 3 bytes and accepts one only when a single blank fills it. For a
// final C2 A0, the lone A0 is no match, but the two bytes together are.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= len && leading_space(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::optional<double> parse_count(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is dropped here; "++5" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "10x" is refused, not read as 10.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". NaN passes the sign test, so the finite check is what
  // stops it.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<double> unit_seconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second") return 1.0;
  if (unit == "m" || unit == "min" || unit == "minute") return 60.0;
  if (unit == "h" || unit == "hr" || unit == "hour") return 3600.0;
  return std::nullopt;
}

}  // namespace

std::optional<RateSpec> parse_rate(std::string_view text) {
  const std::size_t slash = text.find('/');
  // A second slash refuses the text, so "1/2/m" gives no rate.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto count = parse_count(trim(text.substr(0, slash)));
  const auto seconds = unit_seconds(trim(text.substr(slash + 1)));
  if (!count || !seconds) return std::nullopt;
  // "100/m" gives capacity 100 and 100 / 60, about 1.67 per second; "0/s" is accepted and gives
  // zero for both.
  return RateSpec{*count, *count / *seconds};
}

}  // namespace drovek::scheduler
