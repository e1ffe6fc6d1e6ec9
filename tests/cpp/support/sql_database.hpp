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

#include "core/storage/postgres/connection.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "support/postgres_schema.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SqlTestDatabase {
 public:
  using Rows = std::vector<std::vector<std::string>>;

  explicit SqlTestDatabase(SqlDialect dialect) : dialect_(dialect) {
    if (dialect == SqlDialect::Sqlite) {
      dir_ = std::make_unique<TempDir>();
      sqlite_path_ = dir_->file("test.db");
      auto conn = sqlite::Connection::open(sqlite_path_);
      if (conn.ok()) sqlite_.emplace(std::move(*conn));
    } else {
      schema_ = std::make_unique<PostgresSchema>();
      if (!schema_->available()) return;
      auto conn = schema_->connect();
      if (conn.ok()) postgres_.emplace(std::move(*conn));
    }
  }

  bool available() const { return sqlite_.has_value() || postgres_.has_value(); }
  SqlDialect dialect() const { return dialect_; }
  const char* dialect_name() const { return dialect_ == SqlDialect::Sqlite ? "SQLite" : "PostgreSQL"; }

  sqlite::Connection& sqlite() { return *sqlite_; }
  postgres::Connection& postgres() { return *postgres_; }
  const std::string& sqlite_path() const { return sqlite_path_; }
  const std::string& schema() const { return schema_->name(); }

  Status exec(std::string_view sql) { return sqlite_ ? sqlite_->exec(sql) : postgres_->exec(sql); }

  Result<Rows> rows(const std::string& sql) {
    Rows out;
    if (sqlite_) {
      DROVEK_TRY(sqlite_->query({sql, {}}, [&](const sql::Row& row) -> Status {
        std::vector<std::string>& values = out.emplace_back();
        for (int c = 0; c < row.size(); ++c) values.push_back(row.is_null(c) ? "NULL" : row.text(c));
        return {};
      }));
      return out;
    }
    DROVEK_TRY_ASSIGN(auto result, postgres_->query({sql, {}}));
    for (int r = 0; r < result.rows(); ++r) {
      std::vector<std::string>& values = out.emplace_back();
      for (int c = 0; c < result.columns(); ++c) values.push_back(result.is_null(r, c) ? "NULL" : result.text(r, c));
    }
    return out;
  }

  // The first value of every row.
  Result<std::vector<std::string>> column(const std::string& sql) {
    DROVEK_TRY_ASSIGN(auto all, rows(sql));
    std::vector<std::string> out;
    for (auto& row : all) out.push_back(row.empty() ? "" : row[0]);
    return out;
  }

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
