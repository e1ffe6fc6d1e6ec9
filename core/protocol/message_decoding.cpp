/*
 * Maps a header's type value to its index in the family's list, the index the family's decode
 * function then takes.
 */
#include "core/protocol/message_decoding.hpp"

namespace drovek::protocol::header {

Expected<std::size_t, std::string> select_variant(std::span<const std::string_view> types,
                                                  const nlohmann::json& type) {
  if (!type.is_string()) return invalid_type(type, "variant identifier");
  const auto& name = type.get_ref<const std::string&>();
  std::string listed;
  for (std::size_t index = 0; index < types.size(); ++index) {
    if (types[index] == name) return index;
    // Names passed over are gathered for the error, with a comma before all but the first.
    listed += fmt::format("{}`{}`", index == 0 ? "" : ", ", types[index]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, listed);
}

}  // namespace drovek::protocol::header
