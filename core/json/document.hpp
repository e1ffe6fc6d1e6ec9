#pragma once
// JSON texts that users hand in (job metadata and notes, queue settings) read
// into a document tree. They get the same nesting limit as every other reader
// of the core: a tree nested without bound would overflow the stack of any
// recursive walk over it, writing it back included.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace drovek::json {

// The value of `text`, or nullopt when it is not exactly one well-formed JSON
// value or its containers nest deeper than Reader::kDefaultMaxDepth levels.
std::optional<nlohmann::json> parse_document(std::string_view text);

}  // namespace drovek::json
