#pragma once
// What a rendered SQL statement is made of: its text and its bound values.
// Bind types follow the column a value is compared with or assigned to; the
// PostgreSQL connection sends each with its own type, SQLite stores ints,
// reals, text and blobs.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/storage/job.hpp"

namespace drovek {

enum class SqlDialect { Postgres, Sqlite };

enum class SqlType { Text, Int4, Int8, Float8, Bytea, Bool };

// A typed NULL: PostgreSQL wants to know what kind of NULL it receives.
struct SqlNull {
  SqlType type = SqlType::Text;
  bool operator==(const SqlNull&) const = default;
};

// Arrays are PostgreSQL-only: the single bind of `col = ANY($n)`.
using SqlTextArray = std::vector<std::string>;
using SqlInt4Array = std::vector<std::int32_t>;

using SqlValue = std::variant<SqlNull, std::string, std::int32_t, std::int64_t, double, Bytes, bool,
                              SqlTextArray, SqlInt4Array>;

struct SqlStatement {
  std::string text;
  std::vector<SqlValue> binds;
};

}  // namespace drovek
