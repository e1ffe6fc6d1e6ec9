#pragma once
// Runs rendered statements (text and binds) on an SqlTestDatabase of either
// dialect; rows come back as text, NULL as "NULL", booleans as the database
// writes them ("t"/"f" on PostgreSQL, 1/0 on SQLite).
#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"
#include "core/storage/sql_common/batch.hpp"
#include "support/sql_database.hpp"

namespace drovek::testing {

inline Result<std::int64_t> execute(SqlTestDatabase& db, const SqlStatement& statement) {
  if (db.dialect() == SqlDialect::Sqlite) return db.sqlite().execute(statement);
  return db.postgres().execute(statement);
}

inline Result<SqlTestDatabase::Rows> query(SqlTestDatabase& db, const SqlStatement& statement) {
  SqlTestDatabase::Rows out;
  if (db.dialect() == SqlDialect::Sqlite) {
    DROVEK_TRY(db.sqlite().query(statement, [&](const sql::Row& row) -> Status {
      auto& values = out.emplace_back();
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

inline Result<std::int64_t> run_batch(SqlTestDatabase& db, const sql::InsertBatch& batch) {
  if (db.dialect() == SqlDialect::Sqlite) return sql::run_insert_batch(db.sqlite(), batch);
  return sql::run_insert_batch(db.postgres(), batch);
}

// The first column of every row.
inline Result<std::vector<std::string>> query_column(SqlTestDatabase& db, const SqlStatement& statement) {
  DROVEK_TRY_ASSIGN(auto rows, query(db, statement));
  std::vector<std::string> out;
  for (auto& row : rows) out.push_back(row.at(0));
  return out;
}

}  // namespace drovek::testing
