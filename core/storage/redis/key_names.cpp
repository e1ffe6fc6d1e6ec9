/*
 * Turns names into key levels and back, in C++ and in generated Lua. The record form starts from
 * the plain form and changes it only for a name listed in kFixedLevels, and one decoder reads
 * both, since each adds nothing but %XX escapes. The C++ and Lua sides must give the same bytes,
 * or a script would address another key than C++ does.
 */
#include "core/storage/redis/key_names.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace drovek::redis {

namespace {

// What the escape takes: the escape itself, the level separator and the
// separator of subscription members (topic|name).
constexpr std::string_view kEscaped = "%:|";

struct FixedLevel {
  std::string_view family;
  std::string_view key;
};

// The fixed keys that share the level of their family's records.
constexpr std::array<FixedLevel, 5> kFixedLevels = {{
    {"archived", "all"},
    {"archived", "expiry"},
    {"cb", "all"},
    {"dlq", "all"},
    {"periodic", "due"},
}};

// The cast keeps a byte above 0x7F from being formatted as a negative number, so the escape has
// exactly two digits.
void append_escape(std::string& out, char c) { out += fmt::format("%{:02X}", static_cast<unsigned char>(c)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string encode_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (kEscaped.find(c) != std::string_view::npos) {
      append_escape(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encode_record_name(std::string_view family, std::string_view name) {
  std::string level = encode_name(name);
  const bool fixed = std::any_of(kFixedLevels.begin(), kFixedLevels.end(), [&](const FixedLevel& f) {
    return f.family == family && f.key == name;
  });
  if (!fixed) return level;
  std::string out;
  // No fixed key is empty or holds an escaped character, so the front of the level is still the
  // name's own first byte: "all" gives %61, then "ll".
  append_escape(out, level.front());
  out.append(level, 1);
  return out;
}

std::string decode_name(std::string_view level) {
  std::string out;
  out.reserve(level.size());
  for (std::size_t i = 0; i < level.size(); ++i) {
    if (level[i] == '%' && i + 2 < level.size()) {
      const int high = hex_value(level[i + 1]);
      const int low = hex_value(level[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Stepping over both digits keeps decoded text from being decoded again: %253A gives %3A,
        // not a colon.
        i += 2;
        continue;
      }
    }
    out.push_back(level[i]);
  }
  return out;
}

std::string names_lua() {
  std::string fixed;
  // Only the fixed levels are generated: a character added to kEscaped must also go into
  // NAME_ESCAPES and the gsub pattern below.
  for (const FixedLevel& level : kFixedLevels) fixed += fmt::format("['{}:{}'] = true, ", level.family, level.key);
  return R"lua(
local NAME_ESCAPES = {['%'] = '%25', [':'] = '%3A', ['|'] = '%7C'}
local FIXED_LEVELS = {)lua" +
         fixed + R"lua(}
-- A script names the same queue or job in many keys: each is escaped once.
local NAME_LEVELS = {}
local function N(name)
  local level = NAME_LEVELS[name]
  if level == nil then
    level = string.gsub(name, '[%%:|]', NAME_ESCAPES)
    NAME_LEVELS[name] = level
  end
  return level
end
local function NR(family, name)
  local level = N(name)
  if FIXED_LEVELS[family .. ':' .. name] then
    return string.format('%%%02X', string.byte(level)) .. string.sub(level, 2)
  end
  return level
end
)lua";
}

}  // namespace drovek::redis
