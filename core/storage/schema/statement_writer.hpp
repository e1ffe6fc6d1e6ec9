#pragma once
// The statement being written: its dialect, its text so far and its binds.
// Identifiers are quoted here and nowhere else; placeholders are numbered
// here, in the order they are written, so text and binds cannot drift apart.
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/schema/param.hpp"
#include "core/storage/schema/table_decl.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::schema {

// "name" on PostgreSQL, `name` on SQLite, the dialect's own quote character
// doubled inside; nothing else is escaped. Also for text the layer does not
// render itself, such as a schema name in SET search_path.
std::string quote_identifier(SqlDialect dialect, std::string_view name);

class StatementWriter {
 public:
  explicit StatementWriter(SqlDialect dialect);

  SqlDialect dialect() const { return dialect_; }
  bool postgres() const { return dialect_ == SqlDialect::Postgres; }

  // Keywords and punctuation, written as given.
  void write(std::string_view text) { text_ += text; }
  void write_identifier(std::string_view name);
  // "table"."column": every reference outside insert column lists, conflict
  // targets and assignment targets carries its table.
  void write_column_ref(const ColumnDecl& column);
  // The references to all columns of `table` in declaration order.
  void write_all_columns(const TableDecl& table);
  // A placeholder ($n or ?) bound to `value` exactly as given.
  void write_bind(SqlValue value);
  // A placeholder bound to `param` with the type of `column`.
  void write_bind(const ColumnDecl& column, const Param& param) { write_bind(bind_as(column.type, param)); }

  // A statement rendered on its own, written into this one (as a subquery
  // or a WITH part): its placeholders count from the first, so it comes
  // before any bind of this statement.
  void write_leading(SqlStatement statement);

  // Room for `count` binds in all, so a statement of many rows does not
  // move its values again and again as it grows.
  void reserve_binds(std::size_t count) { binds_.reserve(count); }
  std::size_t bind_count() const { return binds_.size(); }
  SqlStatement finish() && { return SqlStatement{std::move(text_), std::move(binds_)}; }

 private:
  // Most statements fit, so the text is not moved again and again as it grows.
  static constexpr std::size_t kTextReserve = 1024;
  SqlDialect dialect_;
  std::string text_;
  std::vector<SqlValue> binds_;
};

}  // namespace drovek::schema
