/*
 * Turns single JSON header values into typed fields and words the refusals. Each reader checks the
 * kind of the value first and assigns its output only once the value has passed, so a refused
 * value leaves the caller's field as it was. The fixed-width integer readers all go through one
 * template, which separates a wrong kind from a number out of range. Both wordings describe the
 * found value through describe_value, so messages stay uniform.
 */
#include "core/protocol/field_values.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json/escape.hpp"
#include "core/json/writer.hpp"

namespace drovek::protocol::header {
namespace {

using nlohmann::json;

std::string invalid_value(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(found), expected);
}

// Integers within [min, max]; wider kinds and fractions are refused.
template <class Int>
FieldStatus read_integer(const json& value, Int& out, std::string_view expected) {
  // This test must come first: is_number_integer is also true for unsigned values, and reading one
  // above the int64 maximum as signed would turn it negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // For i32 the bound is 2147483647, so 2147483648 is refused as an invalid value rather than
    // wrapped by the cast below. For u64 the test can't fail.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return invalid_value(value, expected);
    out = static_cast<Int>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::numeric_limits<Int>::is_signed) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
        return invalid_value(value, expected);
    } else {
      // Without this, -1 read as u32 would be cast to 4294967295.
      if (n < 0) return invalid_value(value, expected);
    }
    out = static_cast<Int>(n);
    return std::nullopt;
  }
  // Floats end here even when whole: 2.0 is an invalid type, not the integer 2.
  return invalid_type(value, expected);
}

}  // namespace

std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", drovek::json::format_f64(value.get<double>()));
    case json::value_t::string:
      return "string " + drovek::json::escaped_string(value.get_ref<const std::string&>());
    case json::value_t::array:
    case json::value_t::binary:
      return "sequence";
    case json::value_t::object:
    case json::value_t::discarded:
      return "map";
  }
  return "value";
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(found), expected);
}

FieldStatus read_text(const json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

FieldStatus read_optional_text(const json& value, std::optional<std::string>& out) {
  // An explicit null is accepted and clears whatever the field held before.
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

FieldStatus read_text_list(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  // Collected aside and moved into place at the end, so a bad element halfway through doesn't
  // leave a partly filled list.
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const json& element : value) {
    // The message describes the offending element, not the list: for ["a", 5] it names integer
    // `5`.
    if (!element.is_string()) return invalid_type(element, "a string");
    texts.push_back(element.get<std::string>());
  }
  out = std::move(texts);
  return std::nullopt;
}

FieldStatus read_u32(const json& value, std::uint32_t& out) { return read_integer(value, out, "u32"); }
FieldStatus read_i32(const json& value, std::int32_t& out) { return read_integer(value, out, "i32"); }
FieldStatus read_i64(const json& value, std::int64_t& out) { return read_integer(value, out, "i64"); }
FieldStatus read_u64(const json& value, std::uint64_t& out) { return read_integer(value, out, "u64"); }

FieldStatus read_optional_u64(const json& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Read into a local, so a refused number neither engages nor changes the optional.
  std::uint64_t n = 0;
  if (auto error = read_u64(value, n)) return error;
  out = n;
  return std::nullopt;
}

FieldStatus read_bool(const json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

}  // namespace drovek::protocol::header
