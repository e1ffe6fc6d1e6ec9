#include "core/storage/schema/statement_writer.hpp"

namespace drovek::schema {

std::string quote_identifier(SqlDialect dialect, std::string_view name) {
  const char quote = dialect == SqlDialect::Postgres ? '"' : '`';
  std::string out;
  out.reserve(name.size() + 2);
  out += quote;
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

void StatementWriter::write_identifier(std::string_view name) { text_ += quote_identifier(dialect_, name); }

void StatementWriter::write_column_ref(const ColumnDecl& column) {
  write_identifier(column.table);
  text_ += '.';
  write_identifier(column.name);
}

void StatementWriter::write_all_columns(const TableDecl& table) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) text_ += ", ";
    write_column_ref(table.columns[i]);
  }
}

void StatementWriter::write_bind(SqlValue value) {
  binds_.push_back(std::move(value));
  if (postgres()) {
    text_ += '$';
    text_ += std::to_string(binds_.size());
  } else {
    text_ += '?';
  }
}

}  // namespace drovek::schema
