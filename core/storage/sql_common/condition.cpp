/*
 * Builds SQL conditions as an immutable tree and turns it into text and binds for either dialect.
 * The free functions each wrap one node struct in a Condition, and nothing is written until
 * Condition::write visits the tree. AND, OR and NOT nodes hold further Conditions and recurse, so
 * text and binds reach the one StatementWriter in a single left-to-right pass. Composed grows such
 * a tree part by part for statements whose filters are known only at run time.
 */
#include "core/storage/sql_common/condition.hpp"

#include <string>
#include <variant>

namespace drovek::sql {

namespace {

enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

std::string_view op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return " = ";
    case CompareOp::Ne: return " != ";
    case CompareOp::Lt: return " < ";
    case CompareOp::Le: return " <= ";
    case CompareOp::Gt: return " > ";
    case CompareOp::Ge: return " >= ";
  }
  // No enumerator reaches this; it gives the function a result on every path.
  return " = ";
}

struct Constant {
  std::int32_t value;
};
struct Compare {
  Expr lhs;
  CompareOp op;
  // The alternative held decides how the right side is rendered: bound, as a qualified column, or
  // as digits in the text.
  std::variant<Param, ColumnDecl, Constant> rhs;
};
struct NullTest {
  ColumnDecl column;
  bool negated;
};
struct ListTest {
  ColumnDecl column;
  std::vector<Param> items;
  bool negated;
};
// Always with ESCAPE '!': what it matches is user text taken literally.
struct Like {
  ColumnDecl column;
  Param pattern;
};
struct Prefix {
  ColumnDecl column;
  std::string prefix;
};
struct Junction {
  bool is_and;
  Condition lhs;
  Condition rhs;
};
struct Negation {
  Condition inner;
};

void write_expr(StatementWriter& out, const Expr& expr) {
  if (!expr.plus) {
    out.write_column_ref(expr.column);
    return;
  }
  // An instant plus a duration can pass the largest 64-bit integer (a
  // time-out of centuries), which PostgreSQL refuses as an error: the sum is
  // taken exactly, in numeric, so such a job is simply never due. SQLite
  // turns an overflowing sum into a float by itself.
  out.write("(");
  out.write_column_ref(expr.column);
  // Casting the first operand is enough: :: binds tighter than +, and numeric plus bigint is
  // computed in numeric.
  if (out.postgres()) out.write("::numeric");
  out.write(" + ");
  out.write_column_ref(*expr.plus);
  out.write(")");
}

// PostgreSQL's one array bind for a list test.
SqlValue array_of(const ColumnDecl& column, const std::vector<Param>& items) {
  if (column.type == schema::ColumnType::Integer) {
    SqlInt4Array values;
    for (const auto& item : items) values.push_back(std::get<std::int32_t>(schema::bind_as(column.type, item)));
    return values;
  }
  SqlTextArray values;
  // The raw value is read without bind_as, so each item must already hold a std::string; std::get
  // throws on another alternative.
  for (const auto& item : items) values.push_back(std::get<std::string>(item.raw()));
  return values;
}

// By SQL's null rules a row whose column is NULL passes neither a non-empty IN nor a non-empty NOT
// IN; an empty NOT IN lets it through.
void write_list(StatementWriter& out, const ListTest& list) {
  out.write("(");
  if (out.postgres()) {
    out.write_column_ref(list.column);
    out.write(list.negated ? " != ALL(" : " = ANY(");
    out.write_bind(array_of(list.column, list.items));
    out.write(")");
  } else if (list.items.empty()) {
    out.write(list.negated ? "1=1" : "1=0");
  } else {
    out.write_column_ref(list.column);
    out.write(list.negated ? " NOT IN (" : " IN (");
    for (std::size_t i = 0; i < list.items.size(); ++i) {
      if (i > 0) out.write(", ");
      out.write_bind(list.column, list.items[i]);
    }
    out.write(")");
  }
  out.write(")");
}

}  // namespace

// Completed only after the node structs, since Junction and Negation contain Conditions that point
// back to Node. The shared_ptr in Condition is what allows this recursion with an incomplete type.
struct Condition::Node {
  std::variant<Compare, NullTest, ListTest, Like, Prefix, Junction, Negation> kind;
};

// The branch is chosen at compile time for each alternative of Node::kind. The final else serves
// Negation, so a new kind needs a branch of its own before it.
void Condition::write(StatementWriter& out) const {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Compare>) {
          out.write("(");
          write_expr(out, n.lhs);
          out.write(op_text(n.op));
          if (const auto* param = std::get_if<Param>(&n.rhs)) {
            // For a sum, the type of its first column governs the bind.
            out.write_bind(n.lhs.column, *param);
          } else if (const auto* constant = std::get_if<Constant>(&n.rhs)) {
            out.write(std::to_string(constant->value));
          } else {
            out.write_column_ref(std::get<ColumnDecl>(n.rhs));
          }
          out.write(")");
        } else if constexpr (std::is_same_v<T, NullTest>) {
          out.write("(");
          out.write_column_ref(n.column);
          out.write(n.negated ? " IS NOT NULL)" : " IS NULL)");
        } else if constexpr (std::is_same_v<T, ListTest>) {
          write_list(out, n);
        } else if constexpr (std::is_same_v<T, Like>) {
          out.write("(");
          out.write_column_ref(n.column);
          out.write(" LIKE ");
          out.write_bind(n.column, n.pattern);
          out.write(" ESCAPE '!')");
        } else if constexpr (std::is_same_v<T, Prefix>) {
          // The database measures the prefix itself, so length and substr count in the same unit,
          // characters. A size taken in C++ would count bytes and go wrong on multi-byte text: "é"
          // is one character but two bytes in UTF-8.
          out.write("(substr(");
          out.write_column_ref(n.column);
          out.write(", 1, length(");
          out.write_bind(n.column, n.prefix);
          out.write(")) = ");
          out.write_bind(n.column, n.prefix);
          out.write(")");
        } else if constexpr (std::is_same_v<T, Junction>) {
          out.write("(");
          n.lhs.write(out);
          out.write(n.is_and ? " AND " : " OR ");
          n.rhs.write(out);
          out.write(")");
        } else {
          // NOT of an unknown result stays unknown, so negating a comparison does not bring in
          // rows whose column is NULL.
          out.write(" NOT (");
          n.inner.write(out);
          out.write(")");
        }
      },
      node_->kind);
}

namespace {

template <class T>
Condition make(T node) {
  // The node is const and shared, so copying a Condition or nesting it in another copies a
  // pointer, not the subtree.
  return Condition(std::make_shared<const Condition::Node>(Condition::Node{std::move(node)}));
}

}  // namespace

Condition eq(const Expr& lhs, Param rhs) { return make(Compare{lhs, CompareOp::Eq, std::move(rhs)}); }
// A NULL column satisfies none of these comparisons, not even this one; callers that want such
// rows add is_null with ||.
Condition ne(const Expr& lhs, Param rhs) { return make(Compare{lhs, CompareOp::Ne, std::move(rhs)}); }
Condition lt(const Expr& lhs, Param rhs) { return make(Compare{lhs, CompareOp::Lt, std::move(rhs)}); }
Condition le(const Expr& lhs, Param rhs) { return make(Compare{lhs, CompareOp::Le, std::move(rhs)}); }
Condition gt(const Expr& lhs, Param rhs) { return make(Compare{lhs, CompareOp::Gt, std::move(rhs)}); }
Condition ge(const Expr& lhs, Param rhs) { return make(Compare{lhs, CompareOp::Ge, std::move(rhs)}); }
Condition eq_column(const ColumnDecl& lhs, const ColumnDecl& rhs) { return make(Compare{lhs, CompareOp::Eq, rhs}); }
Condition eq_constant(const ColumnDecl& lhs, std::int32_t value) {
  return make(Compare{lhs, CompareOp::Eq, Constant{value}});
}
Condition is_null(const ColumnDecl& column) { return make(NullTest{column, false}); }
Condition is_not_null(const ColumnDecl& column) { return make(NullTest{column, true}); }
Condition in_list(const ColumnDecl& column, std::vector<Param> items) {
  return make(ListTest{column, std::move(items), false});
}
Condition not_in_list(const ColumnDecl& column, std::vector<Param> items) {
  return make(ListTest{column, std::move(items), true});
}

Condition contains(const ColumnDecl& column, std::string_view text) {
  // '!' rather than a backslash: its literal reads the same whatever a
  // server's standard_conforming_strings says.
  std::string pattern = "%";
  for (const char c : text) {
    // '!' must escape itself too, or one in the text would act on the character after it. The text
    // 50%_a! becomes %50!%!_a!!% with the outer wildcards.
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += c;
  }
  pattern += '%';
  return make(Like{column, std::move(pattern)});
}

Condition starts_with(const ColumnDecl& column, std::string_view prefix) {
  return make(Prefix{column, std::string(prefix)});
}

// Being overloaded, && and || do not short-circuit: both operands are built and both end up in the
// tree.
Condition operator&&(const Condition& lhs, const Condition& rhs) { return make(Junction{true, lhs, rhs}); }
Condition operator||(const Condition& lhs, const Condition& rhs) { return make(Junction{false, lhs, rhs}); }
Condition operator!(const Condition& inner) { return make(Negation{inner}); }

Composed& Composed::add(Condition part) {
  condition_ = condition_ ? (*condition_ && part) : std::move(part);
  return *this;
}

Composed& Composed::add(std::optional<Condition> part) {
  // Unwrapping the optional selects the overload above; passing `part` itself would call this one
  // again.
  if (part) add(std::move(*part));
  return *this;
}

}  // namespace drovek::sql
