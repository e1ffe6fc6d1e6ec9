#pragma once
// Conditions of WHERE and ON clauses, as a small tree rendered on demand.
// Every comparison, null test, list test and AND/OR stands in parentheses of
// its own, so a condition can be nested anywhere without regard to operator
// precedence; NOT writes " NOT (" condition ")". A value on the right is
// bound with the type of the column on the left.
//
// List tests: PostgreSQL binds the whole list as one array,
// ("t"."c" = ANY($n)), so its text does not grow with the list; SQLite
// writes one ? per element, (`t`.`c` IN (?, ?)), and an empty list as (1=0)
// — (1=1) for NOT IN — because `IN ()` is not valid SQL there. An empty
// array on PostgreSQL matches nothing (= ANY) or everything (!= ALL) alike.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/storage/schema/param.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/schema/table_decl.hpp"

namespace drovek::sql {

using schema::ColumnDecl;
using schema::Param;
using schema::StatementWriter;

// The left side of a comparison: a column, or the sum of two columns
// (("t"."completed_at" + "t"."result_ttl_ms") < $1; on PostgreSQL the sum
// is taken in numeric, so it never overflows).
struct Expr {
  Expr(const ColumnDecl& c) : column(c) {}  // NOLINT: a column is an expression
  Expr(const ColumnDecl& c, const ColumnDecl& p) : column(c), plus(p) {}
  ColumnDecl column;
  std::optional<ColumnDecl> plus;
};

inline Expr sum(const ColumnDecl& a, const ColumnDecl& b) { return Expr(a, b); }

class Condition {
 public:
  struct Node;
  explicit Condition(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  void write(StatementWriter& out) const;
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

Condition eq(const Expr& lhs, Param rhs);
Condition ne(const Expr& lhs, Param rhs);
Condition lt(const Expr& lhs, Param rhs);
Condition le(const Expr& lhs, Param rhs);
Condition gt(const Expr& lhs, Param rhs);
Condition ge(const Expr& lhs, Param rhs);
// Column against column, both qualified (join conditions).
Condition eq_column(const ColumnDecl& lhs, const ColumnDecl& rhs);
// Column against a constant written into the text rather than bound: a
// partial index whose predicate names the constant then serves every plan
// of the statement, a prepared statement's generic plan too, which knows
// nothing of a bound value.
Condition eq_constant(const ColumnDecl& lhs, std::int32_t value);
Condition is_null(const ColumnDecl& column);
Condition is_not_null(const ColumnDecl& column);
// Text and 32-bit integer columns (ids, names, statuses): the array types
// PostgreSQL receives.
Condition in_list(const ColumnDecl& column, std::vector<Param> items);
Condition not_in_list(const ColumnDecl& column, std::vector<Param> items);
// The text occurs in the column, taken literally: its own %, _ and ! are
// escaped with ! (ESCAPE '!'), so user text never acts as a wildcard. NULL
// never contains anything.
Condition contains(const ColumnDecl& column, std::string_view text);
// The column's text begins with `prefix`, compared exactly and
// case-sensitively: (substr(col, 1, length(?)) = ?), the prefix bound
// twice. Unlike LIKE, no character of it is special and SQLite does not
// fold ASCII case.
Condition starts_with(const ColumnDecl& column, std::string_view prefix);

Condition operator&&(const Condition& lhs, const Condition& rhs);
Condition operator||(const Condition& lhs, const Condition& rhs);
Condition operator!(const Condition& inner);

// A condition composed at run time: parts are joined one after another,
// ((first AND second) AND third), and an absent part is skipped with its
// bind. Nothing added means no WHERE at all.
class Composed {
 public:
  Composed() = default;
  Composed(Condition base) : condition_(std::move(base)) {}  // NOLINT: a condition composes
  Composed& add(Condition part);
  Composed& add(std::optional<Condition> part);
  const std::optional<Condition>& get() const { return condition_; }

 private:
  std::optional<Condition> condition_;
};

}  // namespace drovek::sql
