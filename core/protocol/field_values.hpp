#pragma once
// The value rules every header field obeys, shared by both families. Each
// reader stores the value in `out`, or returns the decoder's message:
// "invalid type: <found>, expected <wanted>" for a wrong kind (a number with
// a fraction or exponent included), "invalid value: <found>, expected
// <wanted>" for an integer out of range.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovek::protocol::header {

// nullopt when the value was accepted.
using FieldStatus = std::optional<std::string>;

// How the found value is worded in messages: null, boolean `true`,
// integer `5`, floating point `2.0`, string "x", sequence, map.
std::string describe_value(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

FieldStatus read_text(const nlohmann::json& value, std::string& out);
FieldStatus read_optional_text(const nlohmann::json& value, std::optional<std::string>& out);
FieldStatus read_text_list(const nlohmann::json& value, std::vector<std::string>& out);
FieldStatus read_u32(const nlohmann::json& value, std::uint32_t& out);
FieldStatus read_i32(const nlohmann::json& value, std::int32_t& out);
FieldStatus read_i64(const nlohmann::json& value, std::int64_t& out);
FieldStatus read_u64(const nlohmann::json& value, std::uint64_t& out);
FieldStatus read_optional_u64(const nlohmann::json& value, std::optional<std::uint64_t>& out);
FieldStatus read_bool(const nlohmann::json& value, bool& out);

}  // namespace drovek::protocol::header
