// Claim candidates in both dispatch orders and keyset pages, executed on a
// migrated database of each dialect, with ties on timestamps where the id
// has to decide.
#include <gtest/gtest.h>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/keyset.hpp"
#include "support/migrate_database.hpp"
#include "support/statement_runner.hpp"

namespace drovek {
namespace {

namespace s = schema;
using namespace sql;
using testing::SqlTestDatabase;
using Ids = std::vector<std::string>;

// Checks which jobs are offered to a claimer and in what order, and that paging by position visits
// each row once. Tests describe jobs as short rows, insert stores them through the regular insert
// statement, and the ids that come back are compared with an expected list. Candidates are ordered
// by priority, highest first, then by scheduled time and id, both in the chosen direction, so ties
// have one answer. The locking test runs on PostgreSQL alone and needs two connections; the others
// run per dialect.
struct Row {
  const char* id;
  std::int32_t priority;
  std::int64_t scheduled_at;
  std::optional<std::string> namespace_;
  JobStatus status = JobStatus::Pending;
  const char* queue = "q";
};

// Stops at the first row that cannot be stored. ASSERT_TRUE returns from the enclosing function,
// so this one has to return void.
void insert(SqlTestDatabase& db, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    Job job;
    job.id = r.id;
    job.queue = r.queue;
    job.task_name = "task";
    job.priority = r.priority;
    // One number sets both times, so the same rows serve the claim order, which uses scheduled_at,
    // and the pages, which use created_at.
    job.created_at = r.scheduled_at;
    job.scheduled_at = r.scheduled_at;
    job.namespace_ = r.namespace_;
    job.status = r.status;
    auto done = testing::execute(db, insert_jobs(db.dialect(), job, {}));
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
}

class StatementsJobClaim : public ::testing::TestWithParam<SqlDialect> {};

TEST_P(StatementsJobClaim, CandidatesComeInDispatchOrderWithTiesBrokenById) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  // The tied jobs go in as c, a, b, so insertion order cannot pass for id order in either
  // direction.
  insert(db, {
                 {"c", 1, 100, std::nullopt},
                 {"a", 1, 100, std::nullopt},
                 {"b", 1, 100, std::nullopt},
                 {"early", 1, 50, std::nullopt},
                 {"urgent", 5, 150, std::nullopt},
                 {"future", 9, 1001, std::nullopt},                     // not yet due
                 {"running", 9, 10, std::nullopt, JobStatus::Running},  // not pending
                 {"elsewhere", 9, 10, std::nullopt, JobStatus::Pending, "other"},
                 {"ns-1", 1, 100, "ns"},
                 {"ns-2", 1, 100, "ns"},
                 {"other-ns", 1, 100, "other"},
             });

  struct Case {
    const char* name;
    // Turns round time and id but not priority: "urgent" leads both lists although it is scheduled
    // last of the due jobs.
    bool lifo;
    // Absent means jobs without a namespace, not jobs of all namespaces: ns-1 and other-ns are
    // missing from those results.
    std::optional<std::string> namespace_;
    std::int64_t limit;
    std::optional<CandidatePosition> after;
    Ids expected;
  };
  // Continuing after (1, 100, "a") oldest first passes over urgent, early and a, which leaves b
  // and c. Newest first after b leaves a, then early, whose time of 50 comes last.
  const std::vector<Case> cases = {
      {"first in first out", false, std::nullopt, 100, std::nullopt, {"urgent", "early", "a", "b", "c"}},
      {"last in first out", true, std::nullopt, 100, std::nullopt, {"urgent", "c", "b", "a", "early"}},
      {"a namespace sees only its own jobs", false, "ns", 100, std::nullopt, {"ns-1", "ns-2"}},
      {"the limit cuts the order", false, std::nullopt, 2, std::nullopt, {"urgent", "early"}},
      {"continuing after a tie, oldest first", false, std::nullopt, 100, CandidatePosition{1, 100, "a"}, {"b", "c"}},
      {"continuing after a tie, newest first", true, std::nullopt, 100, CandidatePosition{1, 100, "b"}, {"a", "early"}},
      {"continuing after a priority", true, std::nullopt, 100, CandidatePosition{5, 150, "urgent"},
       {"c", "b", "a", "early"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the time at 1000, the job scheduled for 1001 misses by one, and the queue "q" leaves
    // out "elsewhere".
    const SqlStatement statement =
        select_jobs_claim_candidates(db.dialect(), "q", 1000, c.namespace_, c.limit, c.lifo, c.after);
    auto rows = testing::query(db, statement);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    Ids ids;
    for (const auto& row : *rows) {
      // SQLite's rows end with their rowid, for a row the claim must set aside.
      EXPECT_EQ(row.size(), job_listing_columns.size() + (db.dialect() == SqlDialect::Sqlite ? 1 : 0));
      ids.push_back(row.at(0));
    }
    EXPECT_EQ(ids, c.expected);
  }
}

// Concurrent claimers of one queue: the second skips the rows the first
// holds instead of waiting for them.
TEST(StatementsJobClaimPostgres, HeldCandidatesAreSkippedByTheNextClaimer) {
  DROVEK_REQUIRE_SQL_DATABASE(db, SqlDialect::Postgres);
  ASSERT_TRUE(testing::migrate_core(db).ok());
  insert(db, {{"a", 1, 1, std::nullopt}, {"b", 1, 2, std::nullopt}, {"c", 1, 3, std::nullopt}});
  // A transaction is not blocked by its own row locks, so the second claimer needs a session of
  // its own.
  auto other = postgres::Connection::connect(testing::postgres_url());
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  // The tables live in the test's own schema, which a new connection does not search by itself.
  ASSERT_TRUE(other->exec("SET search_path TO " + s::quote_identifier(SqlDialect::Postgres, db.schema())).ok());

  const auto candidates = [](std::int64_t limit) {
    return select_jobs_claim_candidates(SqlDialect::Postgres, "q", 10, std::nullopt, limit, false);
  };
  // Row locks last until the transaction ends. Without it the first select would release its rows
  // at once and the second claimer would get a and b too.
  ASSERT_TRUE(db.exec("BEGIN").ok());
  auto held = testing::query_column(db, candidates(2));
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  EXPECT_EQ(*held, (Ids{"a", "b"}));
  // Asks for two rows and gets one, since a and b are held and only c is free.
  auto rest = other->query(candidates(2));
  ASSERT_TRUE(rest.ok()) << rest.error().to_string();
  ASSERT_EQ(rest->rows(), 1);
  EXPECT_EQ(rest->text(0, 0), "c");
  ASSERT_TRUE(db.exec("ROLLBACK").ok());
}

// Paging needs the rows' own order to be total: many rows share one instant.
TEST_P(StatementsJobClaim, KeysetPagesAcrossEqualTimestampsNeitherRepeatNorSkip) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  insert(db, {{"j3", 0, 300, std::nullopt},
              {"j1", 0, 200, std::nullopt},
              {"j4", 0, 200, std::nullopt},
              {"j2", 0, 200, std::nullopt},
              {"j6", 0, 200, std::nullopt},
              {"j5", 0, 100, std::nullopt},
              {"j0", 0, 100, std::nullopt}});
  namespace j = s::jobs;
  // Newest first, and descending id within one instant: the four rows at 200 come as j6, j4, j2,
  // j1.
  const Ids full_order = {"j3", "j6", "j4", "j2", "j1", "j5", "j0"};

  // The sizes put page breaks at different places in the tie. Size 2 gives j3 j6, j4 j2, j1 j5,
  // j0; size 3 gives j3 j6 j4, j2 j1 j5, j0.
  for (std::int64_t page_size : {1, 2, 3}) {
    SCOPED_TRACE(page_size);
    Ids seen;
    std::optional<PagePosition> cursor;
    // Bounds the loop in case a cursor fails to advance. Size 1 needs the most rounds: seven full
    // pages and an empty eighth.
    for (int guard = 0; guard < 10; ++guard) {
      Select page(j::table);
      // Both columns are read because together they form the next cursor.
      page.column(j::id).column(j::created_at);
      if (cursor) page.where(keyset_after(j::created_at, j::id, *cursor));
      auto rows = testing::query(db, page.order_by(keyset_order(j::created_at, j::id)).limit(page_size).render(db.dialect()));
      ASSERT_TRUE(rows.ok()) << rows.error().to_string();
      for (const auto& row : *rows) seen.push_back(row[0]);
      // A short page is the last one. This has to come before the cursor is taken, because an
      // empty page has no last row.
      if (static_cast<std::int64_t>(rows->size()) < page_size) break;
      cursor = PagePosition{std::stoll(rows->back()[1]), rows->back()[0]};
    }
    EXPECT_EQ(seen, full_order);
  }

  // A cursor that names no row still continues after its pair.
  auto after_ghost = testing::query_column(db, Select(j::table)
                                                   .column(j::id)
                                                   .where(keyset_after(j::created_at, j::id, PagePosition{200, "j3"}))
                                                   .order_by(keyset_order(j::created_at, j::id))
                                                   .render(db.dialect()));
  ASSERT_TRUE(after_ghost.ok()) << after_ghost.error().to_string();
  // The row j3 is stored at 300, so the pair (200, "j3") matches nothing. In descending order it
  // falls between j4 and j2, so j2 comes next.
  EXPECT_EQ(*after_ghost, (Ids{"j2", "j1", "j5", "j0"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementsJobClaim, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace drovek
