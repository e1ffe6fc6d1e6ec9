#pragma once
// How statements know a table: its name and its columns in declaration order,
// each with the type its values bind and read as and whether it may be NULL.
// The declarations themselves are in tables.hpp.
#include <span>
#include <string_view>

#include "core/storage/sql/value.hpp"

namespace drovek::schema {

enum class ColumnType { Integer, BigInteger, Double, Text, Blob, Boolean };

struct ColumnDecl {
  // The owning table's name rather than a pointer to it, so a column can be a
  // constant declared before the table's column list exists.
  std::string_view table;
  std::string_view name;
  ColumnType type;
  bool nullable;
};

struct TableDecl {
  std::string_view name;
  std::span<const ColumnDecl> columns;
};

// The bind type of a column's values: PostgreSQL receives every bind typed.
constexpr SqlType sql_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return SqlType::Int4;
    case ColumnType::BigInteger: return SqlType::Int8;
    case ColumnType::Double: return SqlType::Float8;
    case ColumnType::Text: return SqlType::Text;
    case ColumnType::Blob: return SqlType::Bytea;
    case ColumnType::Boolean: return SqlType::Bool;
  }
  return SqlType::Text;
}

}  // namespace drovek::schema
