// Rendered text where the text itself is the contract: quoting, placeholder
// numbering, parenthesisation, list tests and the dialect differences of the
// statement builder. Behaviour against real databases is in the other
// statements_* tests.
#include <gtest/gtest.h>

#include <functional>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_update.hpp"

namespace drovek {
namespace {

namespace s = schema;
using namespace sql;

// A table whose names hold both quote characters, to see each dialect
// double only its own.
constexpr s::ColumnDecl kOddColumn{"we\"ird`t", "c\"o`l", s::ColumnType::Text, false};
constexpr std::array kOddColumns{kOddColumn};
// The column declaration repeats the table's name. The two must match, or the rendered column
// would be qualified with a table that is not in the FROM clause.
constexpr s::TableDecl kOddTable{"we\"ird`t", kOddColumns};

// One builder expression and its exact text per dialect. build takes the dialect so that the same
// expression can be rendered twice; a null sqlite text means that the SQLite rendering is not
// compared.
struct TextCase {
  const char* name;
  std::function<SqlStatement(SqlDialect)> build;
  const char* postgres;
  const char* sqlite;
};

// Rendering an UPDATE can fail. A failure is recorded and an empty statement returned, so the text
// comparison that follows fails too instead of reading a missing value.
SqlStatement update_or_die(const Update& update, SqlDialect dialect) {
  auto rendered = update.render(dialect);
  EXPECT_TRUE(rendered.ok());
  return rendered.ok() ? *rendered : SqlStatement{};
}

TEST(StatementBuilder, RendersTheTextOfEachDialect) {
  // In the first case PostgreSQL doubles the double quote and leaves the backtick, and SQLite does
  // the reverse. Left single, a dialect's own quote would end the identifier early.
  const std::vector<TextCase> cases = {
      {"quote characters are doubled by their own dialect only",
       [](SqlDialect d) { return Select(kOddTable).column(kOddColumn).where(eq(kOddColumn, "x")).render(d); },
       R"(SELECT "we""ird`t"."c""o`l" FROM "we""ird`t" WHERE ("we""ird`t"."c""o`l" = $1))",
       "SELECT `we\"ird``t`.`c\"o``l` FROM `we\"ird``t` WHERE (`we\"ird``t`.`c\"o``l` = ?)"},
      {"SET binds are numbered before WHERE binds",
       [](SqlDialect d) {
         // The SET values take $1 and $2, the conditions $3 and $4. The SQLite marks carry no
         // numbers and are filled by position, so the binds must come in the order of the text.
         return update_or_die(Update(s::jobs::table)
                                  .set(s::assign(s::jobs::status, JobStatus::Running))
                                  .set(s::assign_increment(s::jobs::retry_count, 1))
                                  .where(eq(s::jobs::id, "j"))
                                  .where(eq(s::jobs::status, JobStatus::Pending)),
                              d);
       },
       R"(UPDATE "jobs" SET "status" = $1, "retry_count" = ("jobs"."retry_count" + $2) WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))",
       "UPDATE `jobs` SET `status` = ?, `retry_count` = (`jobs`.`retry_count` + ?) WHERE ((`jobs`.`id` = ?) AND "
       "(`jobs`.`status` = ?))"},
      {"parts added one after another nest to the left; OR keeps its own parentheses",
       [](SqlDialect d) {
         // Three calls A, B and C give ((A AND B) AND C). The OR stays one unit inside C, so it
         // cannot swallow the conditions before it. IS NOT NULL binds nothing, which is why queue
         // is $1 and the OR runs from $2 to $4.
         return Select(s::jobs::table)
             .column(s::jobs::id)
             .where(eq(s::jobs::queue, "q"))
             .where(is_not_null(s::jobs::started_at))
             .where(lt(s::jobs::created_at, 5) || (eq(s::jobs::created_at, 5) && lt(s::jobs::id, "j")))
             .render(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ((("jobs"."queue" = $1) AND ("jobs"."started_at" IS NOT NULL)) AND (("jobs"."created_at" < $2) OR (("jobs"."created_at" = $3) AND ("jobs"."id" < $4)))))",
       "SELECT `jobs`.`id` FROM `jobs` WHERE (((`jobs`.`queue` = ?) AND (`jobs`.`started_at` IS NOT NULL)) AND "
       "((`jobs`.`created_at` < ?) OR ((`jobs`.`created_at` = ?) AND (`jobs`.`id` < ?))))"},
      {"a negation right after WHERE leaves two blanks",
       [](SqlDialect d) {
         // PostgreSQL binds the list as one array, so its text is the same for any length; SQLite
         // gets one mark per element, two here, and its text changes with the list.
         return Delete(s::jobs::table).where(!in_list(s::jobs::id, {"a", "b"})).render(d);
       },
       R"(DELETE FROM "jobs" WHERE  NOT (("jobs"."id" = ANY($1))))",
       "DELETE FROM `jobs` WHERE  NOT ((`jobs`.`id` IN (?, ?)))"},
      {"empty lists match nothing (IN) or everything (NOT IN)",
       [](SqlDialect d) {
         // PostgreSQL needs no special case: = ANY of an empty array is false, != ALL of one is
         // true, and both arrays are still bound. SQLite gets constants that bind nothing, so the
         // dialects differ in their number of binds, 2 against 0.
         return Select(s::jobs::table)
             .count_all()
             .where(in_list(s::jobs::status, {}))
             .where(not_in_list(s::jobs::id, {}))
             .render(d);
       },
       R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."status" = ANY($1)) AND ("jobs"."id" != ALL($2))))",
       "SELECT COUNT(*) FROM `jobs` WHERE ((1=0) AND (1=1))"},
      {"OFFSET without LIMIT, aggregates and grouping",
       [](SqlDialect d) {
         // SQLite's grammar has no OFFSET without a LIMIT, so a limit of -1, which means none, is
         // written in as a literal. The offset stays the one bind in both texts.
         return Select(s::jobs::table)
             .column(s::jobs::queue)
             .count(s::jobs::id)
             .min(s::jobs::created_at)
             .group_by(s::jobs::queue)
             .order_by(asc(s::jobs::queue))
             .offset(20)
             .render(d);
       },
       R"(SELECT "jobs"."queue", count("jobs"."id"), min("jobs"."created_at") FROM "jobs" GROUP BY "jobs"."queue" ORDER BY "jobs"."queue" ASC OFFSET $1)",
       "SELECT `jobs`.`queue`, count(`jobs`.`id`), min(`jobs`.`created_at`) FROM `jobs` GROUP BY `jobs`.`queue` "
       "ORDER BY `jobs`.`queue` ASC LIMIT -1 OFFSET ?"},
      {"row locks are PostgreSQL's and follow the LIMIT",
       [](SqlDialect d) {
         // SQLite has no FOR UPDATE clause, so the lock is left out of its text without an error
         // and the same query can be built for both dialects.
         return Select(s::jobs::table).column(s::jobs::id).limit(3).for_update_skip_locked().render(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" LIMIT $1 FOR UPDATE SKIP LOCKED)", "SELECT `jobs`.`id` FROM `jobs` LIMIT ?"},
      {"absent insert values: DEFAULT on PostgreSQL, left out on SQLite",
       [](SqlDialect d) {
         // The absent retention_ms is treated differently in the two halves. In the row it takes
         // no bind, so created_at is $3. In the update, assign_nullable means set it to NULL: the
         // column stays in the text with a bind, $5, and an existing row loses its old value.
         return Insert(s::topics::table)
             .row(InsertRow()
                      .set(s::topics::name, "t")
                      .set(s::topics::mode, "log")
                      .set_optional(s::topics::retention_ms, std::nullopt)
                      .set(s::topics::created_at, std::int64_t{1}))
             .on_conflict_do_update({s::topics::name},
                                    {s::assign(s::topics::mode, "log"),
                                     s::assign_nullable(s::topics::retention_ms, std::nullopt)})
             .render(d);
       },
       R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, DEFAULT, $3) ON CONFLICT ("name") DO UPDATE SET "mode" = $4, "retention_ms" = $5)",
       "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?) ON CONFLICT (`name`) DO UPDATE SET "
       "`mode` = ?, `retention_ms` = ?"},
      {"an upsert with nothing to set does nothing",
       [](SqlDialect d) {
         // assign_optional without a value drops out and leaves the update list empty. DO UPDATE
         // needs at least one assignment, so the clause becomes DO NOTHING, and rows that hit the
         // conflict are then missing from RETURNING.
         return Insert(s::execution_claims::table)
             .row(InsertRow().set(s::execution_claims::job_id, "j"))
             .row(InsertRow().set(s::execution_claims::job_id, "k"))
             .on_conflict_do_update({s::execution_claims::job_id},
                                    {s::assign_optional(s::execution_claims::worker_id, std::nullopt)})
             .returning(s::execution_claims::job_id)
             .render(d);
       },
       R"(INSERT INTO "execution_claims" ("job_id") VALUES ($1), ($2) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id")",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(SqlDialect::Postgres).text, c.postgres);
    if (c.sqlite != nullptr) {
      EXPECT_EQ(c.build(SqlDialect::Sqlite).text, c.sqlite);
    }
  }
}

// "jobs"."a", "jobs"."b", ... in the dialect's quotes.
std::string job_refs(SqlDialect dialect, std::initializer_list<const char*> names) {
  std::string out;
  // The names are plain literals and not taken from the schema, so a renamed or reordered column
  // shows up as a difference in the text.
  for (const char* name : names) {
    if (!out.empty()) out += ", ";
    out += s::quote_identifier(dialect, "jobs") + "." + s::quote_identifier(dialect, name);
  }
  return out;
}

// The same list as job_columns_text less payload and result, so reading claim candidates does not
// fetch those two.
std::string claim_columns(SqlDialect d) {
  return job_refs(d, {"id", "queue", "task_name", "status", "priority", "created_at", "scheduled_at", "started_at",
                      "completed_at", "retry_count", "max_retries", "error", "timeout_ms", "unique_key", "progress",
                      "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace",
                      "has_deps", "debounce_key"});
}

std::string job_columns_text(SqlDialect d) {
  return job_refs(d, {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at",
                      "started_at", "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms",
                      "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at",
                      "result_ttl_ms", "namespace", "has_deps", "debounce_key"});
}

// The job statements whose whole text other readers of the schema rely on.
TEST(StatementBuilder, JobStatementsRenderTheirPublishedText) {
  constexpr auto Pg = SqlDialect::Postgres;
  constexpr auto Lite = SqlDialect::Sqlite;
  Job bare;
  bare.id = "j";
  struct Case {
    const char* name;
    SqlStatement statement;
    std::string text;
    std::size_t binds;
  };
  // On PostgreSQL the claim has its status and awaiting_deps as literals and binds queue, due
  // time, namespace and limit, 4 in all. On SQLite it binds queue, status, awaiting_deps, two
  // due-time bounds and limit, which makes 6, as IS NULL takes none. The bare insert has 23
  // columns on PostgreSQL, 9 of them DEFAULT, and 14 on SQLite, so both bind 14.
  const Case cases[] = {
      {"claim candidates in a namespace, first in first out",
       select_jobs_claim_candidates(Pg, "q", 5, std::string("ns"), 100, false),
       "SELECT " + claim_columns(Pg) +
           R"( FROM "jobs" WHERE ((((("jobs"."queue" = $1) AND ("jobs"."status" = 0)) AND ("jobs"."awaiting_deps" = 0)) AND ("jobs"."scheduled_at" <= $2)) AND ("jobs"."namespace" = $3)) ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC, "jobs"."id" ASC LIMIT $4 FOR UPDATE SKIP LOCKED)",
       4},
      {"claim candidates without a namespace, last in first out",
       select_jobs_claim_candidates(Lite, "q", 5, std::nullopt, 100, true),
       "SELECT " + claim_columns(Lite) +
           ", `jobs`.`rowid` FROM `jobs` WHERE (((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND "
           "(`jobs`.`awaiting_deps` = ?)) AND ((`jobs`.`scheduled_at` <= ?) OR (`jobs`.`scheduled_at` >= ?))) AND "
           "(`jobs`.`namespace` IS NULL)) ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` DESC, `jobs`.`id` "
           "DESC LIMIT ?",
       6},
      {"a new job without optional values, PostgreSQL",
       insert_jobs(Pg, bare, {}),
       R"(INSERT INTO "jobs" ("id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "retry_count", "max_retries", "timeout_ms", "unique_key", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key", "awaiting_deps") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, $13, DEFAULT, DEFAULT, DEFAULT, $14))",
       14},
      {"a new job without optional values, SQLite",
       insert_jobs(Lite, bare, {}),
       "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `has_deps`, `awaiting_deps`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       14},
      {"the active job holding a unique key, SQLite",
       select_jobs_by_unique_key(Lite, "k"),
       "SELECT " + job_columns_text(Lite) +
           " FROM `jobs` WHERE ((`jobs`.`unique_key` = ?) AND (`jobs`.`status` IN (?, ?))) LIMIT ?",
       4},
      {"a cancel request within a namespace",
       update_jobs_cancel_request(Pg, "j", std::string("ns")),
       R"(UPDATE "jobs" SET "cancel_requested" = $1 WHERE ((("jobs"."id" = $2) AND ("jobs"."status" = $3)) AND ("jobs"."namespace" = $4)))",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.statement.text, c.text);
    EXPECT_EQ(c.statement.binds.size(), c.binds);
  }
}

TEST(StatementBuilder, BindsCarryTheTypeOfTheirColumn) {
  // The values are given loosely, as a bool, a plain int and an enum mixed with 1, and come out in
  // the type of their column: true as a 32-bit 1, 7 as a 64-bit value, the statuses as one 32-bit
  // array.
  const SqlStatement update = update_or_die(Update(s::jobs::table)
                                                .set(s::assign(s::jobs::cancel_requested, true))
                                                .set(s::assign(s::jobs::scheduled_at, 7))
                                                .set(s::assign_nullable(s::jobs::started_at, std::nullopt))
                                                .where(in_list(s::jobs::status, {JobStatus::Pending, 1}))
                                                .where(in_list(s::jobs::id, {"a"})),
                                            SqlDialect::Postgres);
  // The missing started_at is still a bind: a null that carries a 64-bit integer type. The SET
  // values come first, then the two lists as one array each.
  const std::vector<SqlValue> expected = {std::int32_t{1}, std::int64_t{7}, SqlNull{SqlType::Int8},
                                          SqlInt4Array{0, 1}, SqlTextArray{"a"}};
  EXPECT_EQ(update.binds, expected);

  const SqlStatement sqlite = Select(s::jobs::table)
                                  .column(s::jobs::id)
                                  .where(in_list(s::jobs::status, {JobStatus::Pending, JobStatus::Running}))
                                  .limit(1)
                                  .render(SqlDialect::Sqlite);
  const std::vector<SqlValue> sqlite_expected = {std::int32_t{0}, std::int32_t{1}, std::int64_t{1}};
  EXPECT_EQ(sqlite.binds, sqlite_expected);
}

TEST(StatementBuilder, SqliteBatchJoinsConsecutiveRowsThatNameTheSameColumns) {
  namespace t = s::topics;
  // On SQLite a row with a retention names four columns and one without names three; that
  // difference decides which rows can share a statement.
  const auto row = [](const char* name, std::optional<std::int64_t> retention) {
    return InsertRow()
        .set(t::name, name)
        .set(t::mode, "log")
        .set_optional(t::retention_ms, s::opt(retention))
        .set(t::created_at, std::int64_t{1});
  };
  const auto defaults_only = [] { return InsertRow().set_optional(t::retention_ms, std::nullopt); };
  Insert insert(t::table);
  // a and b name the same columns and are neighbours, so they are joined. d names them too but
  // comes after other rows and gets a statement of its own, which keeps the statements in the
  // order of the rows.
  insert.row(row("a", std::nullopt))
      .row(row("b", std::nullopt))
      .row(row("c", 5))
      .row(defaults_only())
      .row(defaults_only())
      .row(row("d", std::nullopt))
      .returning(t::name);

  const InsertBatch lite = insert.render_batch(SqlDialect::Sqlite);
  // Six rows have become five statements, and a savepoint is what lets a failure in a later one
  // undo those before it.
  EXPECT_TRUE(lite.in_savepoint);
  const std::string three = "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES ";
  const std::string tail = " RETURNING `topics`.`name`";
  // DEFAULT VALUES stands for exactly one row in SQLite, hence two equal statements for the two
  // rows without a value. The RETURNING tail is on all five, so the names of all rows can be read
  // back.
  const std::vector<SqlStatement> expected = {
      {three + "(?, ?, ?), (?, ?, ?)" + tail,
       {std::string("a"), std::string("log"), std::int64_t{1}, std::string("b"), std::string("log"), std::int64_t{1}}},
      {"INSERT INTO `topics` (`name`, `mode`, `retention_ms`, `created_at`) VALUES (?, ?, ?, ?)" + tail,
       {std::string("c"), std::string("log"), std::int64_t{5}, std::int64_t{1}}},
      {"INSERT INTO `topics` DEFAULT VALUES" + tail, {}},
      {"INSERT INTO `topics` DEFAULT VALUES" + tail, {}},
      {three + "(?, ?, ?)" + tail, {std::string("d"), std::string("log"), std::int64_t{1}}},
  };
  ASSERT_EQ(lite.statements.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lite.statements[i].text, expected[i].text);
    EXPECT_EQ(lite.statements[i].binds, expected[i].binds);
  }
}

// Builds of SQLite before 3.32 refuse more than 999 binds in one statement.
TEST(StatementBuilder, SqliteBatchStatementsStayWithinTheOldestBindLimit) {
  namespace t = s::topics;
  Insert insert(t::table);
  for (int i = 0; i < 700; ++i) {
    insert.row(InsertRow().set(t::name, "n").set(t::mode, "log").set(t::created_at, std::int64_t{1}));
  }
  const InsertBatch lite = insert.render_batch(SqlDialect::Sqlite);
  std::size_t binds = 0;
  for (const auto& statement : lite.statements) {
    EXPECT_LE(statement.binds.size(), 999u);
    binds += statement.binds.size();
  }
  // At 3 binds a row, 333 rows fill a statement with exactly 999. The 700 rows split into 333, 333
  // and 34, which is 999, 999 and 102 binds.
  EXPECT_EQ(lite.statements.size(), 3u);
  // 700 times 3: the split has neither dropped nor repeated a row.
  EXPECT_EQ(binds, 2100u);
}

TEST(StatementBuilder, UpdateWithNothingToSetIsRefused) {
  // The one assignment has no value and vanishes. An UPDATE without SET is not valid SQL, so
  // render returns an error in place of a text, where the conflict clause of an insert turns the
  // same emptiness into DO NOTHING. To write NULL, assign_nullable is the one that counts as a
  // change.
  auto rendered = Update(s::jobs::table)
                      .set(s::assign_optional(s::jobs::notes, std::nullopt))
                      .where(eq(s::jobs::id, "j"))
                      .render(SqlDialect::Sqlite);
  ASSERT_FALSE(rendered.ok());
  EXPECT_EQ(rendered.error().to_string(), "storage error: There are no changes to save. This query cannot be built");
}

}  // namespace
}  // namespace drovek
