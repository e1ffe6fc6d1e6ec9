/*
 * Opens one database of the chosen dialect and sends each call to whichever connection exists.
 * Construction reports no error: on failure both optionals stay empty, so available() must be
 * checked before exec, rows or column, which otherwise dereference an empty postgres_.
 */
#include "support/sql_database.hpp"

namespace drovek::testing {

SqlTestDatabase::SqlTestDatabase(SqlDialect dialect) : dialect_(dialect) {
  if (dialect == SqlDialect::Sqlite) {
    dir_ = std::make_unique<TempDir>();
    sqlite_path_ = dir_->file("test.db");
    auto conn = sqlite::Connection::open(sqlite_path_);
    if (conn.ok()) sqlite_.emplace(std::move(*conn));
  } else {
    schema_ = std::make_unique<PostgresSchema>();
    // Leaves postgres_ empty, which is how an unreachable server shows in available().
    if (!schema_->available()) return;
    auto conn = schema_->connect();
    if (conn.ok()) postgres_.emplace(std::move(*conn));
  }
}

Status SqlTestDatabase::exec(std::string_view sql) { return sqlite_ ? sqlite_->exec(sql) : postgres_->exec(sql); }

Result<SqlTestDatabase::Rows> SqlTestDatabase::rows(const std::string& sql) {
  Rows out;
  if (sqlite_) {
    DROVEK_TRY(sqlite_->query({sql, {}}, [&](const sql::Row& row) -> Status {
      std::vector<std::string>& values = out.emplace_back();
      // A SQL NULL and the text 'NULL' look the same in the result.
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

// Fetches whole rows and keeps the first value, so the query's own ORDER BY decides the order.
Result<std::vector<std::string>> SqlTestDatabase::column(const std::string& sql) {
  DROVEK_TRY_ASSIGN(auto all, rows(sql));
  std::vector<std::string> out;
  for (auto& row : all) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

}  // namespace drovek::testing
