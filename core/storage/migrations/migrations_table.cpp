/*
 * Renders the three statements that create, read and extend a migrations table, as text for the
 * caller to execute. Table names pass through quote_identifier and migration names through
 * quote_literal.
 */
#include "core/storage/migrations/migrations_table.hpp"

#include <fmt/format.h>

#include "core/storage/migrations/schema_builder.hpp"

namespace drovek::migrations {

std::string migrations_table_create_sql(std::string_view table_name, SqlDialect dialect) {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS {} ("version" text NOT NULL PRIMARY KEY, "applied_at" {} NOT NULL))",
                     quote_identifier(table_name), type_name(ColumnType::BigInteger, dialect));
}

// There is no ORDER BY, so callers must not rely on the order of the rows.
std::string migrations_table_select_sql(std::string_view table_name, SqlDialect) {
  return fmt::format(R"(SELECT "version" FROM {})", quote_identifier(table_name));
}

// On a conflict the existing row stays, including its first applied_at.
std::string migrations_table_insert_sql(std::string_view table_name, std::string_view name,
                                        std::int64_t applied_at, SqlDialect) {
  return fmt::format(R"(INSERT INTO {} ("version", "applied_at") VALUES ({}, {}) ON CONFLICT ("version") DO NOTHING)",
                     quote_identifier(table_name), quote_literal(name), applied_at);
}

}  // namespace drovek::migrations
