/*
 * Sends each statement to the connection of the database's dialect and brings the answers into one
 * shape, so that a test can compare them as text. SQLite hands over rows one at a time through a
 * callback, while PostgreSQL returns a whole result that is walked afterwards. Errors pass to the
 * caller unchanged.
 */
#include "support/statement_runner.hpp"

namespace drovek::testing {

Result<std::int64_t> execute(SqlTestDatabase& db, const SqlStatement& statement) {
  if (db.dialect() == SqlDialect::Sqlite) return db.sqlite().execute(statement);
  return db.postgres().execute(statement);
}

Result<SqlTestDatabase::Rows> query(SqlTestDatabase& db, const SqlStatement& statement) {
  SqlTestDatabase::Rows out;
  if (db.dialect() == SqlDialect::Sqlite) {
    DROVEK_TRY(db.sqlite().query(statement, [&](const sql::Row& row) -> Status {
      auto& values = out.emplace_back();
      // Null is tested before the text is read; afterwards a null and a stored string "NULL" look
      // the same.
      for (int c = 0; c < row.size(); ++c) values.push_back(row.is_null(c) ? "NULL" : row.text(c));
      return {};
    }));
    return out;
  }
  DROVEK_TRY_ASSIGN(auto result, db.postgres().query(statement));
  for (int r = 0; r < result.rows(); ++r) {
    auto& values = out.emplace_back();
    for (int c = 0; c < result.columns(); ++c) values.push_back(result.is_null(r, c) ? "NULL" : result.text(r, c));
  }
  return out;
}

Result<std::int64_t> run_batch(SqlTestDatabase& db, const sql::InsertBatch& batch) {
  if (db.dialect() == SqlDialect::Sqlite) return sql::run_insert_batch(db.sqlite(), batch);
  return sql::run_insert_batch(db.postgres(), batch);
}

// Rows (a, 1) and (b, 2) give a, b; no rows give an empty list, and a row without columns makes
// at() throw.
Result<std::vector<std::string>> query_column(SqlTestDatabase& db, const SqlStatement& statement) {
  DROVEK_TRY_ASSIGN(auto rows, query(db, statement));
  std::vector<std::string> out;
  for (auto& row : rows) out.push_back(row.at(0));
  return out;
}

}  // namespace drovek::testing
