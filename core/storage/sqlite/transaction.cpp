#include "core/storage/sqlite/transaction.hpp"

#include <string_view>

#include "core/log.hpp"

namespace drovek::sqlite {

namespace {

constexpr std::string_view kTarget = "drovek_core::storage::sqlite::transaction";

std::string_view begin_statement(TxMode mode) {
  switch (mode) {
    case TxMode::Immediate: return "BEGIN IMMEDIATE";
    case TxMode::Exclusive: return "BEGIN EXCLUSIVE";
    case TxMode::Deferred: return "BEGIN";
  }
  return "BEGIN";
}

}  // namespace

Status begin_transaction(Connection& connection, TxMode mode) {
  // Nested BEGINs are refused by SQLite anyway; failing first keeps us from
  // running statements inside a transaction some earlier failure left open.
  if (sqlite3_get_autocommit(connection.raw()) == 0) {
    return CoreError::storage("cannot begin a transaction: the connection is already inside one");
  }
  return connection.exec(begin_statement(mode));
}

Status commit_transaction(Connection& connection) { return connection.exec("COMMIT"); }

CoreError rollback_transaction(Connection& connection, CoreError error) {
  // SQLite may already have rolled back by itself (after a disk-full or
  // interrupt error, for instance); there is then nothing left to undo.
  if (sqlite3_get_autocommit(connection.raw()) != 0) return error;
  auto rolled_back = connection.exec("ROLLBACK");
  if (!rolled_back.ok()) {
    log::error(kTarget, "rollback failed after \"{}\": {}", error.to_string(),
               rolled_back.error().to_string());
  }
  return error;
}

}  // namespace drovek::sqlite
