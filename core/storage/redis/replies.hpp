#pragma once
// Reading replies as the types an operation expects. A reply of another
// type is CoreError::Redis: the server did not answer what the command
// promises, or a key holds another type than ours.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// A bulk text, or absent for nil.
Result<std::optional<std::string>> optional_text(const Reply& reply);
// An array of bulk texts.
Result<std::vector<std::string>> texts(const Reply& reply);
Result<std::int64_t> integer(const Reply& reply);
// An array of field, value pairs (HGETALL).
Result<std::map<std::string, std::string>> field_map(const Reply& reply);

// The values of `keys` with one MGET, in their order; absent where a key
// holds nothing. No keys, no round trip.
Result<std::vector<std::optional<std::string>>> get_texts(Connection& connection, const std::vector<std::string>& keys);

// A stored decimal: an optional "+" or "-", then digits only, within the
// signed 64-bit range; anything else is absent.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<std::int32_t> parse_int32(std::string_view text);

}  // namespace drovek::redis
