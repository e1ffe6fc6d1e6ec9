/*
 * Renders the pg_notify call, bare for embedding in a larger statement or wrapped in its own
 * SELECT, with an empty payload either way.
 */
#include "core/storage/sql_common/change_notice.hpp"

namespace drovek::sql {

SqlStatement notify_change(const std::string& channel) {
  schema::StatementWriter out(SqlDialect::Postgres);
  out.write("SELECT ");
  write_notify_call(out, channel);
  return std::move(out).finish();
}

void write_notify_call(schema::StatementWriter& out, const std::string& channel) {
  out.write("pg_notify(");
  out.write_bind(SqlValue{channel});
  out.write(", '')");
}

}  // namespace drovek::sql
