/*
 * Builds the nullable column reads, the transaction steps and the row walk shared by the SQL
 * backends out of the primitives each backend implements. Control statements pass through
 * control(), and rollback hands back the error that led to it, so a caller can return its result
 * directly.
 */
#include "core/storage/sql/connection.hpp"

#include "core/log.hpp"

namespace drovek::sql {

namespace {

constexpr std::string_view kTarget = "drovek::storage::sql::connection";

}  // namespace

std::optional<std::int64_t> Row::opt_int64(int column) const {
  // NULL is tested before the value is read, so that an empty column stays distinct from a stored
  // 0.
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::int32_t> Row::opt_int32(int column) const {
  if (is_null(column)) return std::nullopt;
  return int32(column);
}

std::optional<double> Row::opt_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

std::optional<std::string> Row::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<Bytes> Row::opt_blob(int column) const {
  if (is_null(column)) return std::nullopt;
  return blob(column);
}

Status Connection::begin(TxKind kind) {
  if (in_transaction()) return CoreError::storage("cannot begin a transaction: the connection is already inside one");
  return control(begin_statement(kind));
}

Status Connection::commit() { return control("COMMIT"); }

CoreError Connection::rollback(CoreError error) {
  if (!in_transaction()) return error;
  auto rolled_back = control("ROLLBACK");
  if (!rolled_back.ok()) {
    log::error(kTarget, "rollback failed after \"{}\": {}", error.to_string(), rolled_back.error().to_string());
  }
  return error;
}

Status Connection::query(const SqlStatement& statement, const std::function<Status(const Row&)>& on_row) {
  // scan's callback can only answer continue or stop, so the status that ended the walk is kept
  // here. A failure of scan itself returns first, through DROVEK_TRY.
  Status stopped;
  DROVEK_TRY(scan(statement, [&](const Row& row) {
    stopped = on_row(row);
    return stopped.ok();
  }));
  return stopped;
}

}  // namespace drovek::sql
