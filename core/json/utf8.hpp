#pragma once
// UTF-8 decoding one sequence at a time. Invalid input is reported the way
// lossy decoders replace it: each maximal invalid subpart is one step, so a
// caller that writes U+FFFD per invalid step repairs text the usual way.
#include <cstddef>
#include <string>
#include <string_view>

namespace drovek::json {

struct Utf8Step {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the sequence starting at text[pos]; pos must be < text.size().
Utf8Step utf8_next(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);

// The bytes as text, each invalid step replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace drovek::json
