#pragma once
// Runs the rows of an InsertBatch. SQLite's statements, one per run of rows
// naming the same columns, go inside a savepoint of the caller's transaction, so a failing row undoes
// the rows of its batch before it and leaves earlier batches of the same
// transaction standing; the caller still owns the surrounding transaction.
// `Connection` is sqlite::Connection or postgres::Connection (anything with
// exec(text) and execute(statement) -> Result<int64_t>).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/result.hpp"
#include "core/storage/sql_common/insert.hpp"

namespace drovek::sql {

inline constexpr const char* kBatchSavepoint = "drovek_insert_batch";
inline constexpr std::string_view kBatchLogTarget = "drovek::storage::sql_common::batch";

// The number of rows inserted, or the error of the first failing statement.
template <class Connection>
Result<std::int64_t> run_insert_batch(Connection& conn, const InsertBatch& batch) {
  std::int64_t inserted = 0;
  if (!batch.in_savepoint) {
    for (const auto& statement : batch.statements) {
      DROVEK_TRY_ASSIGN(std::int64_t rows, conn.execute(statement));
      inserted += rows;
    }
    return inserted;
  }
  DROVEK_TRY(conn.exec(std::string("SAVEPOINT ") + kBatchSavepoint));
  for (const auto& statement : batch.statements) {
    auto rows = conn.execute(statement);
    if (!rows.ok()) {
      // ROLLBACK TO keeps the savepoint open; RELEASE then closes it empty.
      // The row's error is what the caller needs; a failed undo is only
      // logged, and the caller's own rollback still discards the rows.
      auto undone = conn.exec(std::string("ROLLBACK TO SAVEPOINT ") + kBatchSavepoint);
      if (undone.ok()) undone = conn.exec(std::string("RELEASE SAVEPOINT ") + kBatchSavepoint);
      if (!undone.ok()) {
        log::error(kBatchLogTarget, "undoing the insert batch after \"{}\" failed: {}", rows.error().to_string(),
                   undone.error().to_string());
      }
      return std::move(rows).error();
    }
    inserted += *rows;
  }
  DROVEK_TRY(conn.exec(std::string("RELEASE SAVEPOINT ") + kBatchSavepoint));
  return inserted;
}

}  // namespace drovek::sql
