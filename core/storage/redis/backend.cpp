/*
 * Builds the store's key texts from the backend's prefix: plain keys, record keys and SCAN
 * patterns. Parts are encoded before they are joined, so the separators added here alone divide
 * the levels.
 */
#include "core/storage/redis/backend.hpp"

#include "core/storage/redis/key_names.hpp"

namespace drovek {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string redis_key(const RedisBackend& backend, std::initializer_list<std::string_view> parts) {
  std::string key = backend.prefix;
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) key.push_back(':');
    key.append(redis::encode_name(part));
    first = false;
  }
  return key;
}

std::string redis_record_key(const RedisBackend& backend, std::string_view family, std::string_view name) {
  std::string key = backend.prefix;
  key.append(family);
  key.push_back(':');
  key.append(redis::encode_record_name(family, name));
  return key;
}

std::string redis_key_pattern(const RedisBackend& backend, std::initializer_list<std::string_view> parts) {
  std::string pattern;
  append_escaped(pattern, backend.prefix);
  for (const std::string_view part : parts) {
    // Encoding comes first, to give the text the key really holds; the glob escape then protects
    // that text from SCAN's matching.
    append_escaped(pattern, redis::encode_name(part));
    pattern.push_back(':');
  }
  // The parts {"queues"} under the prefix "drovek:" give "drovek:queues:*".
  pattern.push_back('*');
  return pattern;
}

}  // namespace drovek
