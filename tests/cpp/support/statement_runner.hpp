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

Result<std::int64_t> execute(SqlTestDatabase& db, const SqlStatement& statement);
Result<SqlTestDatabase::Rows> query(SqlTestDatabase& db, const SqlStatement& statement);
Result<std::int64_t> run_batch(SqlTestDatabase& db, const sql::InsertBatch& batch);
// The first column of every row.
Result<std::vector<std::string>> query_column(SqlTestDatabase& db, const SqlStatement& statement);

}  // namespace drovek::testing
