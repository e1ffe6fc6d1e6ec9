#pragma once
// One empty database of either SQL dialect behind one small interface, for
// tests that must hold on both: a fresh SQLite file in its own directory, or
// a fresh PostgreSQL schema (connection's search_path on it). Rows come back
// as text, NULL as "NULL".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "support/postgres_schema.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SqlTestDatabase {
 public:
  using Rows = std::vector<std::vector<std::string>>;

  explicit SqlTestDatabase(SqlDialect dialect);

  bool available() const { return sqlite_.has_value() || postgres_.has_value(); }
  SqlDialect dialect() const { return dialect_; }
  const char* dialect_name() const { return dialect_ == SqlDialect::Sqlite ? "SQLite" : "PostgreSQL"; }

  sqlite::Connection& sqlite() { return *sqlite_; }
  postgres::Connection& postgres() { return *postgres_; }
  const std::string& sqlite_path() const { return sqlite_path_; }
  const std::string& schema() const { return schema_->name(); }

  Status exec(std::string_view sql);
  Result<Rows> rows(const std::string& sql);
  // The first value of every row.
  Result<std::vector<std::string>> column(const std::string& sql);

 private:
  SqlDialect dialect_;
  std::unique_ptr<TempDir> dir_;
  std::string sqlite_path_;
  std::unique_ptr<PostgresSchema> schema_;
  // Connections close before the directory or schema goes away.
  std::optional<sqlite::Connection> sqlite_;
  std::optional<postgres::Connection> postgres_;
};

}  // namespace drovek::testing

// Declares `db_var` for `dialect`; skips (or, under CI=true, fails) the test
// when its server cannot be reached.
#define DROVEK_REQUIRE_SQL_DATABASE(db_var, dialect)                     \
  ::drovek::testing::SqlTestDatabase db_var(dialect);                    \
  if (!db_var.available()) DROVEK_SERVER_UNAVAILABLE(db_var.dialect_name())
