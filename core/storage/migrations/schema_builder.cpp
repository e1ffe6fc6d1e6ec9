/*
 * Builds DDL text from plain descriptions without touching a database. The table and add-column
 * builders share column_clause, which in turn uses type_name for the dialect's spelling. Names are
 * quoted here, while defaults and index conditions are copied in as raw SQL, so callers must pass
 * valid fragments.
 */
#include "core/storage/migrations/schema_builder.hpp"

namespace drovek::migrations {

// For example, a"b becomes "a""b", so a quote inside the name cannot end the identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string_view type_name(ColumnType type, SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::Postgres;
  switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Integer: return "integer";
    // SQLite's integer affinity holds 64-bit values.
    case ColumnType::BigInteger: return pg ? "bigint" : "integer";
    case ColumnType::Double: return pg ? "double precision" : "double";
    case ColumnType::Boolean: return pg ? "bool" : "boolean";
    case ColumnType::Blob: return pg ? "bytea" : "blob";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "text";
}

std::string column_clause(const ColumnDef& column, SqlDialect dialect) {
  std::string out = quote_identifier(column.name);
  out += ' ';
  out += type_name(column.type, dialect);
  if (column.nullability == Nullability::NotNull) out += " NOT NULL";
  // The default is copied unquoted, so a text default brings its own quotes: "'log'" gives DEFAULT
  // 'log', while "0" gives DEFAULT 0.
  if (!column.default_value.empty()) {
    out += " DEFAULT ";
    out += column.default_value;
  }
  if (column.key == Key::PrimaryKey) out += " PRIMARY KEY";
  return out;
}

MigrationStatement create_table_statement(const TableDef& table, SqlDialect dialect) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(table.name) + " ( ";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += column_clause(table.columns[i], dialect);
  }
  // Use either this or a column's own PrimaryKey, not both: a table accepts one primary key.
  if (!table.composite_key.empty()) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < table.composite_key.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += quote_identifier(table.composite_key[i]);
    }
    sql += ')';
  }
  sql += " )";
  return {std::move(sql), false};
}

// IF NOT EXISTS compares only the name, so changing an index's columns under the same name needs a
// DROP INDEX first. Key order is kept: queue, then priority descending, renders as ("queue",
// "priority" DESC).
MigrationStatement create_index_statement(const IndexDef& index) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += quote_identifier(index.name) + " ON " + quote_identifier(index.table) + " (";
  for (std::size_t i = 0; i < index.keys.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quote_identifier(index.keys[i].column);
    if (index.keys[i].descending) sql += " DESC";
  }
  sql += ')';
  if (!index.where.empty()) {
    sql += " WHERE ";
    sql += index.where;
  }
  return {std::move(sql), false};
}

// A NOT NULL column needs a non-null default here, or the statement fails on a table that already
// has rows.
MigrationStatement add_column_statement(SqlDialect dialect, std::string_view table, const ColumnDef& column) {
  std::string sql = "ALTER TABLE " + quote_identifier(table) +
                    (dialect == SqlDialect::Postgres ? " ADD COLUMN IF NOT EXISTS " : " ADD COLUMN ");
  sql += column_clause(column, dialect);
  return {std::move(sql), true};
}

}  // namespace drovek::migrations
