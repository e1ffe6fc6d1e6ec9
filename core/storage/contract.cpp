/*
 * Decides whether this build may work with a store, from the contract level saved there as text.
 * The text is trimmed, parsed as a 32-bit number and compared with kContractLevel. Text that does
 * not parse is quoted in the error, with control characters escaped so that they show.
 */
#include "core/storage/contract.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/json/utf8.hpp"

namespace drovek {
namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Starting at the far ends makes all-blank text come out empty. For " 7 " begin becomes 1 and
  // end 2; blanks between other characters stay, so "1 2" is later refused as a level.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const json::Utf8Step step = json::utf8_next(text, pos);
    if (!(step.valid && is_unicode_white_space(step.code_point))) {
      if (begin == text.size()) begin = pos;
      end = pos + step.length;
    }
    pos += step.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// Digits only, at most one leading "+", no more than 4294967295.
std::optional<std::uint32_t> parse_level(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // from_chars also catches overflow: 4294967296 passes the digit check above but yields an error
  // code here, so it is refused and not wrapped to 0.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string quote_setting_value(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const json::Utf8Step step = json::utf8_next(value, pos);
    const char32_t c = step.code_point;
    pos += step.length;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      json::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

// A store with no level passes, and so does one at or below kContractLevel; only a higher level is
// a mismatch. Unreadable text is an error of its own and does not count as absent.
Status check_contract_level(const std::optional<std::string>& stored) {
  if (!stored) return {};
  const std::optional<std::uint32_t> level = parse_level(trim_white_space(*stored));
  if (!level) {
    // The run of blanks is part of the user-visible text; keep it verbatim.
    return CoreError(ErrorKind::Config,
                     fmt::format("{} holds {}, which is not a contract level;              "
                                 "set it to a whole number to repair the floor",
                                 kContractSettingKey, quote_setting_value(*stored)));
  }
  if (*level > kContractLevel) return CoreError::contract_mismatch(*level, kContractLevel);
  return {};
}

}  // namespace drovek
