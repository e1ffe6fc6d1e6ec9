#pragma once
// INSERT INTO t (cols) VALUES (...)[, (...)][ ON CONFLICT ...][ RETURNING ...]
// and SQLite's REPLACE INTO.
//
// An optional entry whose value is absent is never bound as NULL: the row
// must get the column's declared default. PostgreSQL keeps the column and
// writes DEFAULT in its place, so one column list serves every row of a
// several-row statement; SQLite has no DEFAULT keyword in VALUES and leaves
// the column out of both lists, so its several rows become one statement
// per run of rows naming the same columns, run inside a savepoint (see
// batch.hpp).
#include <cstddef>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "core/storage/schema/assignment.hpp"
#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

using schema::SetList;
using schema::TableDecl;

class InsertRow {
 public:
  struct Entry {
    ColumnDecl column;
    std::optional<Param> value;
  };

  InsertRow() = default;
  // Room for `entries` entries, for a row built in a hot path.
  explicit InsertRow(std::size_t entries) { entries_.reserve(entries); }

  InsertRow& set(const ColumnDecl& column, Param value);
  // Absent: DEFAULT on PostgreSQL, left out on SQLite.
  InsertRow& set_optional(const ColumnDecl& column, std::optional<Param> value);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Several rows as the dialect carries them. On SQLite the statements are
// meant to run inside one savepoint (`in_savepoint`), so a failing row
// undoes the rows before it.
struct InsertBatch {
  std::vector<SqlStatement> statements;
  bool in_savepoint = false;
};

class Insert {
 public:
  explicit Insert(const TableDecl& table) : table_(table) {}
  // REPLACE INTO: SQLite's whole-row overwrite, the twin of an upsert.
  static Insert replace(const TableDecl& table);

  Insert& row(InsertRow row);
  // ON CONFLICT[ (targets)] DO NOTHING; no targets means any unique key.
  Insert& on_conflict_do_nothing(std::vector<ColumnDecl> targets = {});
  // ON CONFLICT (targets) DO UPDATE SET list; a list whose every assignment
  // is absent renders DO NOTHING, leaving the stored row untouched.
  Insert& on_conflict_do_update(std::vector<ColumnDecl> targets, SetList set);
  // The same, updating the stored row only where `only_if` holds of it
  // (DO UPDATE SET ... WHERE c); a row it rejects counts as unchanged.
  Insert& on_conflict_do_update(std::vector<ColumnDecl> targets, SetList set, Condition only_if);
  Insert& returning(const ColumnDecl& column);

  // One statement holding every row. On SQLite this is only defined for a
  // single row; several rows go through `render_batch`. Zero rows render
  // SELECT 1 FROM t WHERE 1=0, which inserts and returns nothing.
  SqlStatement render(SqlDialect dialect) const;
  // PostgreSQL: `render` as the one statement. SQLite: one statement per
  // run of consecutive rows that name the same columns, to run in a
  // savepoint; a row of defaults only is a statement of its own.
  InsertBatch render_batch(SqlDialect dialect) const;

 private:
  struct Conflict {
    std::vector<ColumnDecl> targets;
    std::optional<SetList> update;
    std::optional<Condition> only_if;
  };

  // `only_row`: a row that fills the statement alone may be DEFAULT VALUES.
  void write_row_statement(schema::StatementWriter& out, const InsertRow& row, bool only_row) const;
  void write_values(schema::StatementWriter& out, const InsertRow& row) const;
  void write_tail(schema::StatementWriter& out) const;

  TableDecl table_;
  bool replace_ = false;
  std::vector<InsertRow> rows_;
  std::optional<Conflict> conflict_;
  std::vector<ColumnDecl> returning_;
};

// What a PostgreSQL upsert does with an optional column the row leaves absent.
enum class AbsentColumns { Keep, Clear };

// The row's entries as assignments: a present value set, an absent one
// kept (`Keep`) or set to NULL (`Clear`).
SetList row_assignments(const InsertRow& row, AbsentColumns absent);
// Writes `row` as the whole record under its key: REPLACE on SQLite; on
// PostgreSQL an insert whose conflict on `keys` sets every column the row
// carries, an absent optional one keeping its stored value or, with
// `Clear`, set to NULL as REPLACE leaves it.
SqlStatement upsert_whole_row(SqlDialect dialect, const TableDecl& table, std::vector<ColumnDecl> keys,
                              InsertRow row, AbsentColumns absent = AbsentColumns::Keep);

}  // namespace drovek::sql
