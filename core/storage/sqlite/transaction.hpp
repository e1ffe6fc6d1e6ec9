#pragma once
// Running a body of statements as one transaction on one connection: begin
// in the mode the operation needs, commit what succeeded, roll back what did
// not. A failed rollback is logged and the body's own error is returned, so
// the caller learns what actually went wrong.
#include <type_traits>

#include "core/result.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek::sqlite {

enum class TxMode {
  Immediate,  // takes the write lock at once: every read-then-write operation
  Exclusive,  // named-lock acquisition
  Deferred,   // plain "BEGIN"
};

Status begin_transaction(Connection& connection, TxMode mode);
Status commit_transaction(Connection& connection);
// Rolls back after `error`; a failing rollback is logged, `error` returned.
CoreError rollback_transaction(Connection& connection, CoreError error);

// Runs `body` (returning Status or Result<T>) inside one transaction.
template <class Body>
auto run_transaction(Connection& connection, TxMode mode, Body&& body) -> decltype(body()) {
  DROVEK_TRY(begin_transaction(connection, mode));
  auto outcome = body();
  if (!outcome.ok()) return rollback_transaction(connection, std::move(outcome).error());
  auto committed = commit_transaction(connection);
  if (!committed.ok()) return rollback_transaction(connection, std::move(committed).error());
  return outcome;
}

}  // namespace drovek::sqlite
