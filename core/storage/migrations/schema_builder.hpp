#pragma once
// Renders the DDL of the migrations from table, column and index
// descriptions. Schema statements quote every identifier with double quotes
// in both dialects and write values inline, so they need no binds and read
// the same in a database shell.
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/migrations/migration.hpp"

namespace drovek::migrations {

enum class ColumnType { Text, Integer, BigInteger, Double, Boolean, Blob };
enum class Nullability { Nullable, NotNull };
enum class Key { None, PrimaryKey };

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  Nullability nullability = Nullability::Nullable;
  // Written bare after DEFAULT ("0", "'log'", "TRUE"); empty for no default.
  std::string_view default_value = {};
  Key key = Key::None;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  // A key over several columns, written as a table constraint.
  std::vector<std::string_view> composite_key = {};
};

struct IndexKey {
  std::string_view column;
  bool descending = false;
};

struct IndexDef {
  std::string_view name;
  std::string_view table;
  std::vector<IndexKey> keys;
  bool unique = false;
  // Condition of a partial index, identifiers already quoted; empty for none.
  std::string_view where = {};
};

// `name` in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// `text` in single quotes, inner single quotes doubled.
std::string quote_literal(std::string_view text);
std::string_view type_name(ColumnType type, SqlDialect dialect);
std::string column_clause(const ColumnDef& column, SqlDialect dialect);

MigrationStatement create_table_statement(const TableDef& table, SqlDialect dialect);
MigrationStatement create_index_statement(const IndexDef& index);
// ADD COLUMN for a table that may already have the column: IF NOT EXISTS on
// PostgreSQL, the duplicate-column tolerance on SQLite.
MigrationStatement add_column_statement(SqlDialect dialect, std::string_view table, const ColumnDef& column);

}  // namespace drovek::migrations
