/*
 * Builds INSERT and REPLACE statements from rows of column and value pairs. Callers add rows, then
 * optionally a conflict rule and returned columns, and rendering writes the first row with its
 * column list, the further rows as bare value groups, and the tail last. Column names come from a
 * statement's first row only, so its other rows must carry the same entries in the same order. The
 * dialects part over absent values: PostgreSQL writes DEFAULT, SQLite drops the column, which is
 * why SQLite may need several statements for one batch.
 */
#include "core/storage/sql_common/insert.hpp"

#include <algorithm>
#include <cassert>

namespace drovek::sql {

using schema::StatementWriter;

InsertRow& InsertRow::set(const ColumnDecl& column, Param value) {
  entries_.push_back({column, std::move(value)});
  return *this;
}

// An absent value still leaves an entry behind, so the column keeps its place in PostgreSQL's list
// and `row_assignments` can see that it was left out.
InsertRow& InsertRow::set_optional(const ColumnDecl& column, std::optional<Param> value) {
  entries_.push_back({column, std::move(value)});
  return *this;
}

Insert Insert::replace(const TableDecl& table) {
  Insert insert(table);
  insert.replace_ = true;
  return insert;
}

Insert& Insert::row(InsertRow row) {
  rows_.push_back(std::move(row));
  return *this;
}

// A conflict rule replaces the one set before it, unlike rows and returned columns, which add up.
// The missing update list is what makes the tail say DO NOTHING.
Insert& Insert::on_conflict_do_nothing(std::vector<ColumnDecl> targets) {
  conflict_ = Conflict{std::move(targets), std::nullopt, std::nullopt};
  return *this;
}

Insert& Insert::on_conflict_do_update(std::vector<ColumnDecl> targets, SetList set) {
  conflict_ = Conflict{std::move(targets), std::move(set), std::nullopt};
  return *this;
}

Insert& Insert::on_conflict_do_update(std::vector<ColumnDecl> targets, SetList set, Condition only_if) {
  conflict_ = Conflict{std::move(targets), std::move(set), std::move(only_if)};
  return *this;
}

Insert& Insert::returning(const ColumnDecl& column) {
  returning_.push_back(column);
  return *this;
}

// Must skip exactly the entries that the column list skips, or values would land under the wrong
// columns. For a = 1 and b absent, PostgreSQL gets (a, b) with (bind, DEFAULT) and SQLite gets (a)
// with (bind).
void Insert::write_values(StatementWriter& out, const InsertRow& row) const {
  out.write("(");
  bool first = true;
  for (const auto& entry : row.entries()) {
    if (!entry.value && !out.postgres()) continue;
    if (!first) out.write(", ");
    first = false;
    if (entry.value) {
      out.write_bind(entry.column, *entry.value);
    } else {
      out.write("DEFAULT");
    }
  }
  out.write(")");
}

void Insert::write_row_statement(StatementWriter& out, const InsertRow& row, bool only_row) const {
  out.write(replace_ ? "REPLACE INTO " : "INSERT INTO ");
  out.write_identifier(table_.name);
  const auto& entries = row.entries();
  // Also true for a row with no entries at all, which then becomes DEFAULT VALUES as well.
  const bool all_absent = std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.value.has_value(); });
  // DEFAULT VALUES cannot be followed by further value groups, so it is used only when the row
  // stands alone. In a several-row PostgreSQL statement such a row is written as a group of
  // DEFAULT words.
  if (all_absent && only_row) {
    out.write(" DEFAULT VALUES");
    return;
  }
  out.write(" (");
  bool first = true;
  for (const auto& entry : entries) {
    if (!entry.value && !out.postgres()) continue;
    if (!first) out.write(", ");
    first = false;
    out.write_identifier(entry.column.name);
  }
  out.write(") VALUES ");
  write_values(out, row);
}

void Insert::write_tail(StatementWriter& out) const {
  if (conflict_) {
    out.write(" ON CONFLICT");
    if (!conflict_->targets.empty()) {
      out.write(" (");
      for (std::size_t i = 0; i < conflict_->targets.size(); ++i) {
        if (i > 0) out.write(", ");
        out.write_identifier(conflict_->targets[i].name);
      }
      out.write(")");
    }
    // DO UPDATE SET with nothing after it is not valid SQL, so a list without a present assignment
    // falls through to DO NOTHING, and its `only_if` is dropped with it.
    if (conflict_->update && !schema::set_list_empty(*conflict_->update)) {
      out.write(" DO UPDATE SET ");
      schema::write_set_list(out, *conflict_->update);
      if (conflict_->only_if) {
        out.write(" WHERE ");
        conflict_->only_if->write(out);
      }
    } else {
      out.write(" DO NOTHING");
    }
  }
  for (std::size_t i = 0; i < returning_.size(); ++i) {
    out.write(i == 0 ? " RETURNING " : ", ");
    out.write_column_ref(returning_[i]);
  }
}

SqlStatement Insert::render(SqlDialect dialect) const {
  StatementWriter out(dialect);
  // VALUES needs at least one group, so no rows becomes a query that yields nothing. The conflict
  // rule and the returned columns are not written in this case.
  if (rows_.empty()) {
    out.write("SELECT 1 FROM ");
    out.write_identifier(table_.name);
    out.write(" WHERE 1=0");
    return std::move(out).finish();
  }
  assert(dialect == SqlDialect::Postgres || rows_.size() == 1);
  // REPLACE is SQLite's alone; PostgreSQL writes whole rows with upserts.
  assert(!replace_ || dialect == SqlDialect::Sqlite);
  // An estimate from the first row: absent entries bind nothing, and binds of the conflict update
  // are not counted.
  out.reserve_binds(rows_.size() * rows_.front().entries().size());
  write_row_statement(out, rows_.front(), rows_.size() == 1);
  for (std::size_t i = 1; i < rows_.size(); ++i) {
    out.write(", ");
    write_values(out, rows_[i]);
  }
  write_tail(out);
  return std::move(out).finish();
}

namespace {

// SQLite builds before 3.32 refuse a statement with more binds than this.
constexpr std::size_t kSqliteMostBinds = 999;

// Whether `row` can be one more VALUES group of the statement `first`
// opened: it must name the same columns, and hold a value (a row of
// defaults only is DEFAULT VALUES, a statement of its own).
bool extends(const InsertRow& first, const InsertRow& row) {
  // Names and presence are compared position by position, so the same columns set in another order
  // start a new statement. A run opened by a row of defaults never grows, since a later row must
  // have a value and then no longer matches.
  const auto& a = first.entries();
  const auto& b = row.entries();
  const auto same = [](const InsertRow::Entry& x, const InsertRow::Entry& y) {
    return x.value.has_value() == y.value.has_value() && x.column.name == y.column.name;
  };
  const bool any_value = std::any_of(b.begin(), b.end(), [](const auto& e) { return e.value.has_value(); });
  return any_value && std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

}  // namespace

InsertBatch Insert::render_batch(SqlDialect dialect) const {
  // One statement takes effect whole or not at all, so PostgreSQL needs no savepoint.
  if (dialect == SqlDialect::Postgres) return InsertBatch{{render(dialect)}, false};
  // Each statement costs SQLite a run of its program, so consecutive rows of
  // one column list go in together, as PostgreSQL's DEFAULT lets all rows.
  InsertBatch batch{{}, true};
  std::size_t start = 0;
  while (start < rows_.size()) {
    // No statement binds more than the least any SQLite build allows.
    const std::size_t row_binds = std::max<std::size_t>(1, rows_[start].entries().size());
    // Rows of 12 entries give 999 / 12 = 83 rows, or 996 values at most. The lower bounds of 1
    // avoid a division by zero for a row without entries and let a very wide row still go in
    // alone.
    const std::size_t most_rows = std::max<std::size_t>(1, kSqliteMostBinds / row_binds);
    std::size_t end = start + 1;
    while (end < rows_.size() && end - start < most_rows && extends(rows_[start], rows_[end])) ++end;
    StatementWriter out(dialect);
    out.reserve_binds((end - start) * rows_[start].entries().size());
    write_row_statement(out, rows_[start], true);
    for (std::size_t i = start + 1; i < end; ++i) {
      out.write(", ");
      write_values(out, rows_[i]);
    }
    // The tail is repeated in each statement, so the conflict rule and the returned columns hold
    // for every run of rows.
    write_tail(out);
    batch.statements.push_back(std::move(out).finish());
    start = end;
  }
  return batch;
}

// One assignment per entry, in row order. Under `Keep` the absent ones stay in the list as empty
// assignments, so a row with no values at all ends as DO NOTHING; under `Clear` they are real
// assignments of NULL.
SetList row_assignments(const InsertRow& row, AbsentColumns absent) {
  SetList set;
  set.reserve(row.entries().size());
  for (const auto& entry : row.entries()) {
    if (entry.value) {
      set.push_back(schema::assign(entry.column, *entry.value));
    } else {
      set.push_back(absent == AbsentColumns::Clear ? schema::assign_nullable(entry.column, std::nullopt)
                                                   : schema::assign_optional(entry.column, std::nullopt));
    }
  }
  return set;
}

SqlStatement upsert_whole_row(SqlDialect dialect, const TableDecl& table, std::vector<ColumnDecl> keys,
                              InsertRow row, AbsentColumns absent) {
  // `absent` plays no part here: REPLACE removes the old row, so a column left out falls back to
  // its declared default.
  if (dialect == SqlDialect::Sqlite) return Insert::replace(table).row(std::move(row)).render(dialect);
  // Must be built before `row` is moved into the insert, which would leave it without entries to
  // read.
  SetList set = row_assignments(row, absent);
  return Insert(table).row(std::move(row)).on_conflict_do_update(std::move(keys), std::move(set)).render(dialect);
}

}  // namespace drovek::sql
