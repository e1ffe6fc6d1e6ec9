/*
 * Turns text into quoted JSON strings in one pass over the bytes, handling ASCII one byte at a
 * time and longer UTF-8 sequences whole. The appending form does the work, and the returning form
 * wraps it around a fresh string.
 */
#include "core/json/escape.hpp"

#include "core/json/utf8.hpp"

namespace drovek::json {

void append_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const Utf8Step step = utf8_next(text, pos);
      if (step.valid) {
        out.append(text.substr(pos, step.length));
      } else {
        append_utf8(out, 0xFFFD);
      }
      // The step length also applies to an invalid sequence, so one bad run yields one replacement
      // character.
      pos += step.length;
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string escaped_string(std::string_view text) {
  std::string out;
  append_escaped_string(out, text);
  return out;
}

}  // namespace drovek::json
