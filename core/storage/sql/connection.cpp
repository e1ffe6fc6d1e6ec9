#include "core/storage/sql/connection.hpp"

namespace drovek::sql {

std::optional<std::int64_t> Row::opt_int64(int column) const {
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

Status Connection::query(const SqlStatement& statement, const std::function<Status(const Row&)>& on_row) {
  Status stopped;
  DROVEK_TRY(scan(statement, [&](const Row& row) {
    stopped = on_row(row);
    return stopped.ok();
  }));
  return stopped;
}

}  // namespace drovek::sql
