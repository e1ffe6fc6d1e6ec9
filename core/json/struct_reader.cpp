/*
 * Reads records and enum names through the pull reader, driven by a table of fields. read_struct()
 * peeks at the next value and picks the object or the array form; both turn the input into field
 * indexes and let the caller's callback read the value. That callback must consume exactly one
 * value, or the reader loses its place among the separators.
 */
#include "core/json/struct_reader.hpp"

#include <fmt/format.h>

#include <vector>

namespace drovek::json {
namespace {

std::string length_expectation(const StructShape& shape) {
  const std::size_t count = shape.fields.size();
  return fmt::format("struct {} with {} element{}", shape.name, count, count == 1 ? "" : "s");
}

Status read_object_form(Reader& reader, const StructShape& shape, const FieldReader& read_field) {
  std::vector<bool> seen(shape.fields.size(), false);
  while (true) {
    DROVEK_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
    if (!key) break;
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index].name != *key) ++index;
    if (index == shape.fields.size()) {
      DROVEK_TRY(reader.skip_value());
      continue;
    }
    if (seen[index]) return reader.error(fmt::format("duplicate field `{}`", *key));
    seen[index] = true;
    DROVEK_TRY(read_field(reader, index));
  }
  // Checked only after the closing brace, because members may come in any order.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return reader.error(fmt::format("missing field `{}`", shape.fields[i].name));
    }
  }
  return {};
}

// The running count doubles as the field index. The `required` flags play no part here;
// min_array_length alone decides how many trailing values may be left out.
Status read_array_form(Reader& reader, const StructShape& shape, const FieldReader& read_field) {
  std::size_t count = 0;
  while (true) {
    DROVEK_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    if (count < shape.fields.size()) {
      DROVEK_TRY(read_field(reader, count));
    } else {
      // Surplus values are skipped rather than refused at once, so the message can give the true
      // total: five values for three fields report length 5.
      DROVEK_TRY(reader.skip_value());
    }
    ++count;
  }
  if (count < shape.min_array_length || count > shape.fields.size()) {
    return reader.error(fmt::format("invalid length {}, expected {}", count, length_expectation(shape)));
  }
  return {};
}

}  // namespace

Status read_struct(Reader& reader, const StructShape& shape, const FieldReader& read_field) {
  DROVEK_TRY_ASSIGN(ValueKind kind, reader.peek());
  const std::string expected = fmt::format("struct {}", shape.name);
  if (kind == ValueKind::Object) {
    DROVEK_TRY(reader.begin_object(expected));
    return read_object_form(reader, shape, read_field);
  }
  if (kind == ValueKind::Array) {
    DROVEK_TRY(reader.begin_array(expected));
    return read_array_form(reader, shape, read_field);
  }
  return reader.invalid_type(expected);
}

Status read_struct_document(std::string_view text, const StructShape& shape, const FieldReader& read_field) {
  Reader reader(text);
  DROVEK_TRY(read_struct(reader, shape, read_field));
  return reader.finish();
}

// Both `"A"` and `{"A":null}` give the index of A. Names are compared exactly, case included.
Result<std::size_t> read_unit_variant(Reader& reader, std::string_view enum_name,
                                      std::span<const std::string_view> names) {
  // The error position is wherever the reader stands after the name, not where the name begins.
  const auto find = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
      list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    }
    return reader.error(fmt::format("unknown variant `{}`, expected one of {}", name, list));
  };

  DROVEK_TRY_ASSIGN(ValueKind kind, reader.peek());
  if (kind == ValueKind::String) {
    DROVEK_TRY_ASSIGN(std::string name, reader.read_string());
    return find(name);
  }
  if (kind != ValueKind::Object) return reader.invalid_type(fmt::format("enum {}", enum_name));

  DROVEK_TRY(reader.begin_object(fmt::format("enum {}", enum_name)));
  DROVEK_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
  if (!key) return reader.error("expected value");
  DROVEK_TRY_ASSIGN(std::size_t index, find(*key));
  DROVEK_TRY_ASSIGN(bool was_null, reader.skip_null());
  if (!was_null) return reader.invalid_type("unit variant");
  // This call also consumes the closing brace and so closes the container; without it the caller
  // would continue inside this object.
  DROVEK_TRY_ASSIGN(std::optional<std::string> extra, reader.next_key());
  if (extra) return reader.error("expected `}`");
  return index;
}

}  // namespace drovek::json
