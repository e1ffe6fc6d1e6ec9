/*
 * Converts a Param's value to the type of the column it meets. bind_as picks the target type,
 * as_number casts between numbers, and null_of supplies the typed NULL where there is no value.
 */
#include "core/storage/schema/param.hpp"

#include <type_traits>

namespace drovek::schema {

namespace {

template <class Target>
SqlValue as_number(const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> SqlValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double>) {
          return static_cast<Target>(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // A flag for a numeric column: true becomes 1, or 1.0 for Double.
          return static_cast<Target>(v ? 1 : 0);
        } else {
          // A value of a foreign kind is a caller's mistake; the database
          // reports it with its own type error.
          return v;
        }
      },
      value);
}

}  // namespace

SqlValue null_of(ColumnType type) { return SqlNull{sql_type_of(type)}; }

SqlValue bind_as(ColumnType type, const Param& param) {
  const SqlValue& value = param.raw();
  switch (type) {
    case ColumnType::Integer: return as_number<std::int32_t>(value);
    case ColumnType::BigInteger: return as_number<std::int64_t>(value);
    case ColumnType::Double: return as_number<double>(value);
    // A nonzero integer is true, so 2 binds as true; values of other kinds pass through as they
    // are.
    case ColumnType::Boolean:
      if (const auto* i = std::get_if<std::int32_t>(&value)) return *i != 0;
      if (const auto* l = std::get_if<std::int64_t>(&value)) return *l != 0;
      return value;
    // No conversion here: an int32 given for a Text column stays an int32.
    case ColumnType::Text:
    case ColumnType::Blob: return value;
  }
  return value;
}

}  // namespace drovek::schema
