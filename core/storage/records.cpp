/*
 * Converts topic modes to and from their text, and compares keys byte by byte for paging against a
 * cursor.
 */
#include "core/storage/records.hpp"

#include <cstring>

namespace drovek {

TopicMode topic_mode_from_text(std::string_view text) {
  return text == "log" ? TopicMode::Log : TopicMode::Fanout;
}

std::string_view topic_mode_text(TopicMode mode) { return mode == TopicMode::Log ? "log" : "fanout"; }

std::string_view topic_mode_name(TopicMode mode) { return mode == TopicMode::Log ? "Log" : "Fanout"; }

bool key_before_cursor(std::string_view key, std::string_view cursor) {
  const std::size_t common = std::min(key.size(), cursor.size());
  // An empty view may hold a null pointer, which memcmp must not receive. With "ab" against "abc"
  // the two common bytes tie and the shorter key sorts first.
  const int order = common == 0 ? 0 : std::memcmp(key.data(), cursor.data(), common);
  if (order != 0) return order < 0;
  return key.size() < cursor.size();
}

std::vector<std::string> keys_before_cursor(std::vector<std::string> keys, std::string_view cursor) {
  std::erase_if(keys, [&](const std::string& key) { return !key_before_cursor(key, cursor); });
  return keys;
}

}  // namespace drovek
