// The thin database wrappers: every bind type survives a round trip, errors
// come back as storage errors, and the test fixtures clean up after
// themselves.
#include <gtest/gtest.h>

#include "core/storage/postgres/connection.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "support/postgres_schema.hpp"
#include "support/redis_backend.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

using testing::TempDir;

// The text is built with an explicit length of 3, so a bind or read that stops at the NUL would
// yield "a" and fail. The empty blob has its own hazard: an empty container may give a null data
// pointer, and SQLite binds a null blob pointer as NULL.
TEST(SqliteConnection, BindTypesRoundTripAndEmptyBlobIsNotNull) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.file("t.db"));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER, b BIGINT, r REAL, s TEXT, x BLOB, f BOOLEAN, n TEXT)").ok());
  const SqlStatement insert{"INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
                            {std::int32_t{-7}, std::int64_t{INT64_MAX}, 2.5, std::string("a\0b", 3), Bytes{},
                             true, SqlNull{}}};
  auto changed = conn->execute(insert);
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(*changed, 1);

  // Counted because the expectations sit inside the callback: if the query gave no row, none of
  // them would run and the test would pass without having compared anything.
  int rows = 0;
  // The eighth column lets SQLite itself say whether x is NULL, so a read wrapper that turned NULL
  // into an empty blob could not hide a wrong bind.
  auto status = conn->query({"SELECT i, b, r, s, x, f, n, x IS NULL FROM t", {}}, [&](const sql::Row& row) -> Status {
    ++rows;
    EXPECT_EQ(row.int32(0), -7);
    EXPECT_EQ(row.int64(1), INT64_MAX);
    EXPECT_DOUBLE_EQ(row.real(2), 2.5);
    EXPECT_EQ(row.text(3), std::string("a\0b", 3));
    EXPECT_EQ(row.opt_blob(4), Bytes{});
    EXPECT_TRUE(row.flag(5));
    EXPECT_EQ(row.opt_text(6), std::nullopt);
    EXPECT_FALSE(row.flag(7));
    return {};
  });
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(rows, 1);
}

// The three inserts share one SQL string, so a statement kept by its text is met again after the
// constraint error. SQLite needs such a statement reset before it takes new binds.
TEST(SqliteConnection, CachedStatementIsReusableAfterAFailure) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.file("t.db"));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec("CREATE TABLE t (id TEXT PRIMARY KEY)").ok());
  const std::string insert = "INSERT INTO t (id) VALUES (?)";
  ASSERT_TRUE(conn->execute({insert, {std::string("a")}}).ok());
  auto duplicate = conn->execute({insert, {std::string("a")}});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Storage);
  EXPECT_NE(duplicate.error().to_string().find("UNIQUE constraint failed"), std::string::npos)
      << duplicate.error().to_string();
  // Succeeds only if the failed run left nothing behind: neither a statement still in its error
  // state nor the old value "a", which would break the primary key again.
  ASSERT_TRUE(conn->execute({insert, {std::string("b")}}).ok());
  // ORDER BY makes the comparison independent of storage order. Exactly two rows also show that
  // the refused duplicate added nothing.
  auto ids = conn->query_all<std::string>({"SELECT id FROM t ORDER BY id", {}},
                                          [](const sql::Row& row) { return row.text(0); });
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
}

TEST(SqliteConnection, RefusesWrongBindCountsAndArrays) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.file("t.db"));
  ASSERT_TRUE(conn.ok());
  // SQLite reads an unbound parameter as NULL and would run this statement, so the count of binds
  // has to be compared with the count of placeholders before the first step.
  EXPECT_FALSE(conn->execute({"SELECT ?, ?", {std::int64_t{1}}}).ok());
  // SQLite has no array type, so an array bind must be an error rather than be turned into some
  // other value.
  EXPECT_FALSE(conn->execute({"SELECT ?", {SqlTextArray{"a"}}}).ok());
  auto bad = conn->execute({"SELEC 1", {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Storage);
}

// The values are picked to break careless encoding: the text holds both quote marks and a
// backslash, and the blob holds a zero byte, a byte that is not valid UTF-8, a backslash (92) and
// a single quote (39).
TEST(PostgresConnection, TypedBindsAndArraysRoundTrip) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto conn = schema.connect();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER, b BIGINT, r DOUBLE PRECISION, s TEXT, x BYTEA, f BOOLEAN, n TEXT)").ok());
  const Bytes blob{0, 1, 255, 92, 39};
  auto changed = conn->execute({"INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7)",
                                {std::int32_t{-7}, std::int64_t{INT64_MIN}, 0.1, std::string("quote ' \" \\"), blob,
                                 false, SqlNull{SqlType::Text}}});
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(*changed, 1);

  // Both ANY filters must match for the row to come back. The text element has to survive as an
  // array element too, where double quotes and backslashes have a meaning in PostgreSQL's array
  // syntax.
  auto rows = conn->query({"SELECT i, b, r, s, x, f, n FROM t WHERE s = ANY($1) AND i = ANY($2)",
                           {SqlTextArray{"other", "quote ' \" \\"}, SqlInt4Array{-7}}});
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->rows(), 1);
  EXPECT_EQ(rows->int32(0, 0), -7);
  EXPECT_EQ(rows->int64(0, 1), INT64_MIN);
  EXPECT_DOUBLE_EQ(rows->real(0, 2), 0.1);
  EXPECT_EQ(rows->text(0, 3), "quote ' \" \\");
  EXPECT_EQ(rows->bytea(0, 4), blob);
  EXPECT_FALSE(rows->flag(0, 5));
  EXPECT_EQ(rows->opt_text(0, 6), std::nullopt);

  // An empty array is valid for ANY and matches no row, so the query succeeds with zero rows
  // instead of failing.
  auto none = conn->query({"SELECT 1 FROM t WHERE s = ANY($1)", {SqlTextArray{}}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->rows(), 0);
}

TEST(PostgresConnection, ErrorsCarryTheServerMessage) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto conn = schema.connect();
  ASSERT_TRUE(conn.ok());
  auto missing = conn->query({"SELECT * FROM no_such_table", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Storage);
  // 42P01 is PostgreSQL's SQLSTATE for an undefined table; finding it shows that the code reaches
  // the error text, whatever language the server's messages are in.
  EXPECT_NE(missing.error().to_string().find("42P01"), std::string::npos) << missing.error().to_string();
  EXPECT_FALSE(conn->exec("CREATE TABLE broken (").ok());
  // No transaction is open, so the two failed statements must leave the connection usable.
  EXPECT_TRUE(conn->exec("SELECT 1").ok());
}

TEST(TestFixtures, PostgresSchemaIsDroppedAndRedisKeysDeleted) {
  // Declared outside the block because the fixture must be destroyed before the check, while the
  // schema's name is still needed afterwards to look for it.
  std::string name;
  {
    DROVEK_REQUIRE_POSTGRES(schema);
    name = schema.name();
  }
  auto conn = postgres::Connection::connect(testing::postgres_url());
  ASSERT_TRUE(conn.ok());
  auto left = conn->query({"SELECT 1 FROM pg_namespace WHERE nspname = $1", {name}});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->rows(), 0);

  // Written and looked for through the URL, in the database it names.
  std::string prefix;
  {
    DROVEK_REQUIRE_REDIS(redis);
    prefix = redis.prefix();
    auto backend = redis_connect_backend(testing::redis_url(), prefix);
    ASSERT_TRUE(backend.ok()) << backend.error().to_string();
    // Asserted so that the key is known to have existed: had the write failed, the EXISTS below
    // would give 0 without any cleanup having taken place.
    ASSERT_EQ(testing::redis_raw(*backend, {"SET", prefix + "k", "1"}).kind, redis::Reply::Kind::Status);
  }
  auto backend = redis_connect_backend(testing::redis_url(), prefix);
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  EXPECT_EQ(testing::redis_raw(*backend, {"EXISTS", prefix + "k"}).integer, 0);
}

}  // namespace
}  // namespace drovek
