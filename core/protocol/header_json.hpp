#pragma once
// A header line parsed as far as the decoders need before interpreting it:
// the members of an object in the order they stand, duplicates kept (so a
// decoder can name a field given twice), the elements of an array, or the
// bare value. Nested values are held as nlohmann::json trees.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.hpp"

namespace drovek::protocol::header {

struct Member {
  std::string key;
  nlohmann::json value;
};

struct ParsedHeader {
  enum class Form { Object, Array, Scalar };
  Form form = Form::Scalar;
  std::vector<Member> members;         // Object
  std::vector<nlohmann::json> elements;  // Array
  nlohmann::json scalar;               // Scalar
};

// Deeper nesting is refused: the decoders never need it, and a tree nested
// without bound would overflow the stack of a recursive walk over it.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Exactly one JSON value, whitespace around it allowed; otherwise the JSON
// reader's message ("trailing characters" for bytes after the value).
Expected<ParsedHeader, std::string> parse_header_line(std::string_view line);

}  // namespace drovek::protocol::header
