/*
 * Collects the parts of one SELECT through chained calls, which only fill members, and builds the
 * statement when render runs. Call order matters within a clause (list items, joins, ordering
 * terms) but not between clauses, since render writes those in SQL's fixed order. Conditions add
 * up, while limit, offset and the row lock keep the last value given. The dialect comes in only at
 * render, where it decides the form of a one-row join, of an offset without a limit, and of the
 * row lock.
 */
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

Select& Select::column(const ColumnDecl& column) {
  items_.push_back({ItemKind::Column, column});
  return *this;
}

Select& Select::columns(std::span<const ColumnDecl> columns) {
  for (const auto& c : columns) column(c);
  return *this;
}

Select& Select::count_all() {
  items_.push_back({ItemKind::CountAll, std::nullopt});
  return *this;
}

Select& Select::count(const ColumnDecl& column) {
  items_.push_back({ItemKind::Count, column});
  return *this;
}

Select& Select::min(const ColumnDecl& column) {
  items_.push_back({ItemKind::Min, column});
  return *this;
}

Select& Select::constant_one() {
  items_.push_back({ItemKind::One, std::nullopt});
  return *this;
}

Select& Select::distinct() {
  distinct_ = true;
  return *this;
}

Select& Select::left_join(const TableDecl& table, Condition on) {
  joins_.push_back({table, std::move(on)});
  return *this;
}

Select& Select::left_join_one(const TableDecl& table, Condition on) {
  joins_.push_back({table, std::move(on), true});
  return *this;
}

Select& Select::where(Condition condition) {
  where_.add(std::move(condition));
  return *this;
}

Select& Select::where(const Composed& condition) {
  where_.add(condition.get());
  return *this;
}

Select& Select::group_by(const ColumnDecl& column) {
  group_by_.push_back(column);
  return *this;
}

Select& Select::order_by(OrderTerm term) {
  order_by_.push_back(term);
  return *this;
}

Select& Select::order_by(std::span<const OrderTerm> terms) {
  order_by_.insert(order_by_.end(), terms.begin(), terms.end());
  return *this;
}

Select& Select::limit(std::int64_t rows) {
  limit_ = rows;
  return *this;
}

Select& Select::offset(std::int64_t rows) {
  offset_ = rows;
  return *this;
}

Select& Select::for_update_skip_locked() {
  // The four lock calls share this one field, so a later call replaces an earlier one.
  row_lock_ = RowLock::UpdateSkipLocked;
  return *this;
}

Select& Select::for_update_of_from() {
  row_lock_ = RowLock::UpdateOfFrom;
  return *this;
}

Select& Select::for_update() {
  row_lock_ = RowLock::Update;
  return *this;
}

Select& Select::for_key_share() {
  row_lock_ = RowLock::KeyShare;
  return *this;
}

// The subquery reads only those columns of the joined table that the select list names. A column
// used just in WHERE, GROUP BY or ORDER BY must therefore be in the list too, or PostgreSQL cannot
// resolve it. With the list a.id, u.x, u.y and a join to u, the subquery starts SELECT u.x, u.y.
void Select::write_lateral_one(StatementWriter& out, const Join& join) const {
  out.write(" LEFT JOIN LATERAL (SELECT ");
  bool first = true;
  for (const Item& item : items_) {
    // COUNT(*) and the constant carry no column; count and min do, and the outer aggregate needs
    // it from the subquery.
    if (!item.column || item.column->table != join.table.name) continue;
    if (!first) out.write(", ");
    first = false;
    out.write_column_ref(*item.column);
  }
  if (first) out.write("1");
  out.write(" FROM ");
  out.write_identifier(join.table.name);
  out.write(" WHERE ");
  join.on.write(out);
  out.write(" LIMIT ");
  out.write_bind(std::int64_t{1});
  out.write(") AS ");
  out.write_identifier(join.table.name);
  // The join condition was already applied inside, so ON TRUE keeps an outer row without a match,
  // with NULLs for this table.
  out.write(" ON TRUE");
}

SqlStatement Select::render(SqlDialect dialect) const {
  StatementWriter out(dialect);
  out.write(distinct_ ? "SELECT DISTINCT " : "SELECT ");
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out.write(", ");
    const Item& item = items_[i];
    switch (item.kind) {
      case ItemKind::Column: out.write_column_ref(*item.column); break;
      case ItemKind::CountAll: out.write("COUNT(*)"); break;
      case ItemKind::Count:
        out.write("count(");
        out.write_column_ref(*item.column);
        out.write(")");
        break;
      case ItemKind::Min:
        out.write("min(");
        out.write_column_ref(*item.column);
        out.write(")");
        break;
      case ItemKind::One: out.write("1"); break;
    }
  }
  out.write(" FROM ");
  out.write_identifier(from_.name);
  for (const auto& join : joins_) {
    if (join.one && out.postgres()) {
      write_lateral_one(out, join);
      continue;
    }
    out.write(" LEFT OUTER JOIN ");
    out.write_identifier(join.table.name);
    out.write(" ON ");
    join.on.write(out);
  }
  if (where_.get()) {
    out.write(" WHERE ");
    where_.get()->write(out);
  }
  for (std::size_t i = 0; i < group_by_.size(); ++i) {
    out.write(i == 0 ? " GROUP BY " : ", ");
    out.write_column_ref(group_by_[i]);
  }
  for (std::size_t i = 0; i < order_by_.size(); ++i) {
    out.write(i == 0 ? " ORDER BY " : ", ");
    out.write_column_ref(order_by_[i].column);
    // Unspecified writes no word and leaves the database's default, ascending.
    if (order_by_[i].direction == Direction::Asc) out.write(" ASC");
    if (order_by_[i].direction == Direction::Desc) out.write(" DESC");
  }
  // Tests whether a limit was set, not its value: limit(0) still writes LIMIT and gives no rows.
  if (limit_) {
    out.write(" LIMIT ");
    out.write_bind(*limit_);
  } else if (offset_ && !out.postgres()) {
    out.write(" LIMIT -1");
  }
  if (offset_) {
    out.write(" OFFSET ");
    out.write_bind(*offset_);
  }
  if (out.postgres()) {
    switch (row_lock_) {
      case RowLock::None: break;
      case RowLock::Update: out.write(" FOR UPDATE"); break;
      // PostgreSQL refuses to lock the nullable side of an outer join, so a locking select with a
      // left join names the FROM table here.
      case RowLock::UpdateOfFrom:
        out.write(" FOR UPDATE OF ");
        out.write_identifier(from_.name);
        break;
      case RowLock::UpdateSkipLocked: out.write(" FOR UPDATE SKIP LOCKED"); break;
      case RowLock::KeyShare: out.write(" FOR KEY SHARE"); break;
    }
  }
  return std::move(out).finish();
}

}  // namespace drovek::sql
