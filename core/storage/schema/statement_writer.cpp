/*
 * Builds SQL text and its bind list side by side. Names go through append_quoted, values through
 * write_bind, and a column reference is two quoted names joined by a dot. A statement rendered
 * separately enters through write_leading, before the first write_bind.
 */
#include "core/storage/schema/statement_writer.hpp"

#include <cassert>

namespace drovek::schema {

namespace {

void append_quoted(std::string& out, SqlDialect dialect, std::string_view name) {
  const char quote = dialect == SqlDialect::Postgres ? '"' : '`';
  out += quote;
  // Identifiers are ours and rarely hold a quote: copied whole unless one does.
  if (name.find(quote) == std::string_view::npos) {
    out += name;
  } else {
    for (char c : name) {
      // Doubling keeps the quote part of the name: on PostgreSQL a"b becomes "a""b".
      if (c == quote) out += quote;
      out += c;
    }
  }
  out += quote;
}

}  // namespace

std::string quote_identifier(SqlDialect dialect, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  append_quoted(out, dialect, name);
  return out;
}

StatementWriter::StatementWriter(SqlDialect dialect) : dialect_(dialect) { text_.reserve(kTextReserve); }

void StatementWriter::write_identifier(std::string_view name) { append_quoted(text_, dialect_, name); }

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

void StatementWriter::write_leading(SqlStatement statement) {
  // Renumbering placeholders inside the text is what this rule avoids.
  assert(binds_.empty());
  text_ += statement.text;
  // The list is replaced, not extended, so $1 in the copied text still means its first bind.
  binds_ = std::move(statement.binds);
}

void StatementWriter::write_bind(SqlValue value) {
  // Stored before numbering, so the size is already the 1-based number: the first bind gives $1.
  binds_.push_back(std::move(value));
  if (postgres()) {
    text_ += '$';
    text_ += std::to_string(binds_.size());
  } else {
    text_ += '?';
  }
}

}  // namespace drovek::schema
