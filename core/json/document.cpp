#include "core/json/document.hpp"

#include "core/json/reader.hpp"

namespace drovek::json {

std::optional<nlohmann::json> parse_document(std::string_view text) {
  // The strict reader walks the text first and stops at the nesting limit;
  // the tree is built only from text that passed.
  Reader reader(text);
  if (!reader.skip_value().ok() || !reader.finish().ok()) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace drovek::json
