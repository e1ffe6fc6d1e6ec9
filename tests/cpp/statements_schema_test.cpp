// The table declarations hold exactly the migrated schema, table by table,
// on both databases; and names holding quote characters survive the round
// trip through the builder into a real database.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/storage/sql_common/builder.hpp"
#include "support/migrate_database.hpp"
#include "support/statement_runner.hpp"

namespace drovek {
namespace {

namespace s = schema;
using namespace sql;
using testing::SqlTestDatabase;

class StatementsSchema : public ::testing::TestWithParam<SqlDialect> {};

// Each declared type as the migrations write it in the dialect's catalog.
std::string catalog_type(SqlDialect dialect, s::ColumnType type) {
  // SQLite maps both Integer and BigInteger to "integer", so a column declared with the wrong one
  // of the two shows up only in the PostgreSQL run, as integer against bigint.
  const bool pg = dialect == SqlDialect::Postgres;
  switch (type) {
    case s::ColumnType::Integer: return "integer";
    case s::ColumnType::BigInteger: return pg ? "bigint" : "integer";
    case s::ColumnType::Double: return pg ? "double precision" : "double";
    case s::ColumnType::Text: return "text";
    case s::ColumnType::Blob: return pg ? "bytea" : "blob";
    case s::ColumnType::Boolean: return "boolean";
  }
  return "";
}

// column name -> "type null|not null"
using ColumnShapes = std::map<std::string, std::string>;

// Both queries return name, type and a not-null flag in that order, so one loop reads either. A
// failed query is recorded as a test failure and yields an empty map. The table name is pasted
// into a quoted literal, so it must hold no single quote.
ColumnShapes migrated_columns(SqlTestDatabase& db, std::string_view table) {
  // SQLite reports a type as the migration spelled it, hence lower(), and notnull is a keyword
  // there, hence its quotes. PostgreSQL answers is_nullable with YES or NO, which the CASE turns
  // into the same flag, NO becoming 1.
  const std::string sql =
      db.dialect() == SqlDialect::Sqlite
          ? "SELECT name, lower(type), \"notnull\" FROM pragma_table_info('" + std::string(table) + "')"
          : "SELECT column_name, data_type, CASE is_nullable WHEN 'NO' THEN 1 ELSE 0 END "
            "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = '" +
                std::string(table) + "'";
  auto rows = db.rows(sql);
  EXPECT_TRUE(rows.ok()) << rows.error().to_string();
  ColumnShapes out;
  if (!rows.ok()) return out;
  // A row of {"id", "text", "1"} becomes out["id"] = "text not null", the form in which the
  // declared side is built.
  for (const auto& row : *rows) out[row[0]] = row[1] + (row[2] == "1" ? " not null" : " null");
  return out;
}

TEST_P(StatementsSchema, DeclarationsMatchTheMigratedTables) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  auto applied = testing::migrate_core(db);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();

  // The loop starts from the declarations, so it can't notice a migrated table that has none. The
  // names gathered here are compared as a set after it for that.
  std::set<std::string> declared_tables;
  for (const s::TableDecl& table : s::all_tables) {
    SCOPED_TRACE(std::string(table.name));
    declared_tables.insert(std::string(table.name));
    ColumnShapes declared;
    for (const s::ColumnDecl& column : table.columns) {
      // The map below is keyed by the bare column name, so a column that names another table would
      // pass there unnoticed.
      EXPECT_EQ(column.table, table.name) << column.name;
      declared[std::string(column.name)] =
          catalog_type(db.dialect(), column.type) + (column.nullable ? " null" : " not null");
    }
    // Comparing whole maps catches a column missing on either side as well as a different type or
    // nullability; column order plays no part.
    EXPECT_EQ(declared, migrated_columns(db, table.name));
  }

  auto tables = db.column(db.dialect() == SqlDialect::Sqlite
                              ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                              : "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()");
  ASSERT_TRUE(tables.ok()) << tables.error().to_string();
  std::set<std::string> migrated(tables->begin(), tables->end());
  // The migrations' own bookkeeping table has no declaration, so left in it would make the sets
  // differ.
  migrated.erase(migrations::kCoreMigrationsTable);
  EXPECT_EQ(declared_tables, migrated);
}

// Both quote characters in the schema (PostgreSQL), table and column names.
constexpr std::string_view kOddName = "od\"d`t";
constexpr s::ColumnDecl kOddKey{kOddName, "k\"e`y", s::ColumnType::Text, false};
constexpr s::ColumnDecl kOddValue{kOddName, "v`a\"l", s::ColumnType::BigInteger, true};
constexpr std::array kOddColumns{kOddKey, kOddValue};
constexpr s::TableDecl kOddTable{kOddName, kOddColumns};

TEST_P(StatementsSchema, NamesWithQuoteCharactersReachTheirObjects) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  const SqlDialect d = db.dialect();
  // For the hand-written SQL only. The builder gets the bare names from the declarations and has
  // to quote them itself, which is what the test checks.
  auto q = [&](std::string_view name) { return s::quote_identifier(d, name); };
  if (d == SqlDialect::Postgres) {
    const std::string schema = q(db.schema() + "\"q`s");
    ASSERT_TRUE(db.exec("CREATE SCHEMA " + schema).ok());
    // With the path switched, the unqualified table name in the later statements resolves inside
    // the oddly named schema.
    ASSERT_TRUE(db.exec("SET search_path TO " + schema).ok());
  }
  ASSERT_TRUE(db.exec("CREATE TABLE " + q(kOddName) + " (" + q(kOddKey.name) + " text NOT NULL PRIMARY KEY, " +
                      q(kOddValue.name) + " bigint)")
                  .ok());

  auto inserted = testing::execute(
      db, Insert(kOddTable).row(InsertRow().set(kOddKey, "a").set_optional(kOddValue, std::int64_t{7})).render(d));
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  auto updated = testing::execute(db, Update(kOddTable)
                                          .set(s::assign_increment(kOddValue, 5))
                                          .where(eq(kOddKey, "a"))
                                          .render(d)
                                          .value());
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  auto rows = testing::query(db, Select(kOddTable).columns(kOddColumns).where(in_list(kOddKey, {"a"})).render(d));
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  // 7 inserted plus the increment of 5 gives 12, so this one row shows that insert, update and
  // select all reached the same table and columns.
  EXPECT_EQ(*rows, (SqlTestDatabase::Rows{{"a", "12"}}));
  auto deleted = testing::execute(db, Delete(kOddTable).where(eq(kOddKey, "a")).render(d));
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  EXPECT_EQ(*deleted, 1);
  if (d == SqlDialect::Postgres) {
    // The fixture drops only its own schema; the odd one goes by hand.
    EXPECT_TRUE(db.exec("DROP SCHEMA " + q(db.schema() + "\"q`s") + " CASCADE").ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementsSchema, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace drovek
