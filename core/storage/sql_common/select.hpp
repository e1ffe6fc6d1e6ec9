#pragma once
// SELECT [DISTINCT ]list FROM t[ LEFT OUTER JOIN u ON c][ WHERE c]
//   [ GROUP BY cols][ ORDER BY terms][ LIMIT ?][ OFFSET ?][ FOR UPDATE[ OF t| SKIP LOCKED]| FOR KEY SHARE]
// A join of one row on PostgreSQL:
//   LEFT JOIN LATERAL (SELECT u's columns of the list FROM u WHERE c LIMIT ?) AS u ON TRUE
// Every select-list item, grouping and ordering column carries its table.
// Row limits and offsets are int8 binds, never literal text. SQLite cannot
// write OFFSET without LIMIT, so it gets LIMIT -1 (no limit) in front.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

using schema::TableDecl;

enum class Direction { Unspecified, Asc, Desc };

struct OrderTerm {
  ColumnDecl column;
  Direction direction;
};
inline OrderTerm asc(const ColumnDecl& column) { return {column, Direction::Asc}; }
inline OrderTerm desc(const ColumnDecl& column) { return {column, Direction::Desc}; }

class Select {
 public:
  explicit Select(const TableDecl& from) : from_(from) {}

  Select& column(const ColumnDecl& column);
  Select& columns(std::span<const ColumnDecl> columns);
  Select& count_all();                       // COUNT(*)
  Select& count(const ColumnDecl& column);   // count("t"."c")
  Select& min(const ColumnDecl& column);     // min("t"."c")
  Select& constant_one();                    // 1
  Select& distinct();
  Select& left_join(const TableDecl& table, Condition on);
  // At most one row of `table` for each row before it, found by `on`, the
  // table reached only from those rows, whatever a planner's statistics
  // say: on PostgreSQL a LEFT JOIN LATERAL of a subquery with LIMIT 1 that
  // reads the select list's columns of `table`, under the table's own name;
  // on SQLite a plain LEFT OUTER JOIN, whose left table SQLite always walks
  // first. A WHERE clause on `table`'s columns would let SQLite turn it into
  // an inner join and reorder it: test them after the read.
  Select& left_join_one(const TableDecl& table, Condition on);
  // Each call joins the new part to the earlier ones: (earlier AND new).
  Select& where(Condition condition);
  Select& where(const Composed& condition);
  Select& group_by(const ColumnDecl& column);
  Select& order_by(OrderTerm term);
  Select& order_by(std::span<const OrderTerm> terms);
  Select& limit(std::int64_t rows);
  Select& offset(std::int64_t rows);
  // Locks the rows for the transaction and skips rows others hold. Written
  // on PostgreSQL only: an SQLite write transaction already excludes other
  // writers.
  Select& for_update_skip_locked();
  // Locks the rows for the transaction, waiting for rows others hold; on
  // PostgreSQL only, for the same reason.
  Select& for_update();
  // The same for the rows of the FROM table only, so that a select may
  // read an outer-joined table beside the rows it locks.
  Select& for_update_of_from();
  // Keeps the rows from being deleted (or their keys changed) until the
  // transaction ends, while others may still update them; PostgreSQL only.
  Select& for_key_share();

  SqlStatement render(SqlDialect dialect) const;

 private:
  enum class ItemKind { Column, CountAll, Count, Min, One };
  struct Item {
    ItemKind kind;
    std::optional<ColumnDecl> column;
  };
  struct Join {
    TableDecl table;
    Condition on;
    bool one = false;
  };

  void write_lateral_one(StatementWriter& out, const Join& join) const;

  TableDecl from_;
  std::vector<Item> items_;
  bool distinct_ = false;
  std::vector<Join> joins_;
  Composed where_;
  std::vector<ColumnDecl> group_by_;
  std::vector<OrderTerm> order_by_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  enum class RowLock { None, Update, UpdateOfFrom, UpdateSkipLocked, KeyShare };
  RowLock row_lock_ = RowLock::None;
};

}  // namespace drovek::sql
