#include "core/storage/postgres/change_channel.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace drovek::postgres {

namespace {

constexpr std::string_view kPrefix = "drovek_changes_";
// PostgreSQL's longest identifier, in bytes (NAMEDATALEN - 1).
constexpr std::size_t kLongestIdentifier = 63;
// "_" and 16 hexadecimal digits.
constexpr std::size_t kDigestLength = 17;

// FNV-1a: the same on every build and platform, as every process of a
// schema must name the same channel.
std::uint64_t digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::string change_channel(std::string_view schema) {
  std::string channel(kPrefix);
  if (kPrefix.size() + schema.size() <= kLongestIdentifier) {
    channel.append(schema);
    return channel;
  }
  channel.append(schema.substr(0, kLongestIdentifier - kPrefix.size() - kDigestLength));
  channel.append(fmt::format("_{:016x}", digest(schema)));
  return channel;
}

}  // namespace drovek::postgres
