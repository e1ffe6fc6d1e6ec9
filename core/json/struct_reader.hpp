#pragma once
// Reading the core's records: a record is a JSON object whose members may
// come in any order, or an array of its values in field order.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/json/reader.hpp"

namespace drovek::json {

struct StructField {
  std::string_view name;
  // Missing from an object form fails with "missing field `name`"; a field
  // that is not required keeps whatever value the caller preset.
  bool required;
};

struct StructShape {
  std::string_view name;  // "Job" gives "struct Job" in error texts
  std::span<const StructField> fields;
  // The array form accepts from this many values up to fields.size().
  std::size_t min_array_length;
};

// Reads the value of field `index` (its position in `fields`).
using FieldReader = std::function<Status(Reader&, std::size_t index)>;

// Object form: unknown members are skipped with their value; a field given
// twice fails with "duplicate field `name`" before its second value is read;
// after the closing brace the first missing required field (in field order)
// fails. Array form: too few or too many values fail with
// "invalid length N, expected struct Name with K elements". Any other value
// fails with "invalid type: ..., expected struct Name".
Status read_struct(Reader& reader, const StructShape& shape, const FieldReader& read_field);

// One whole document holding the record; only whitespace may follow it.
Status read_struct_document(std::string_view text, const StructShape& shape, const FieldReader& read_field);

// Reads a nullable member: null leaves the field absent.
template <class T, class Read>
Status read_optional(Reader& reader, std::optional<T>& field, Read read) {
  DROVEK_TRY_ASSIGN(bool was_null, reader.skip_null());
  if (was_null) {
    field.reset();
    return {};
  }
  DROVEK_TRY_ASSIGN(field, read());
  return {};
}

// A unit enum variant given as its name, or as an object whose only member
// is the name with null as its value. Returns the index into `names`.
// Unknown names fail with "unknown variant `x`, expected one of `A`, `B`".
Result<std::size_t> read_unit_variant(Reader& reader, std::string_view enum_name,
                                      std::span<const std::string_view> names);

}  // namespace drovek::json
