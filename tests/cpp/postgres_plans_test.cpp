// How PostgreSQL plans the statements every job goes through: a question of
// its planner, so of this backend alone. Statistics lag behind a table that
// fills and empties all day, so these must keep their plans whatever they
// say. The claim walks the claim index in order and stops at the limit,
// then touches the picked rows by their keys; a completion reaches the jobs
// that wait on it by their keys, never through the jobs that wait; the
// periodic step's reads search the schedules' next-run index.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/storage/migrations/migration.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_dependency_wait.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/periodic_tasks.hpp"
#include "support/claims.hpp"
#include "support/postgres_schema.hpp"

namespace drovek {
namespace {

constexpr std::int64_t kNow = 1'000'000;
constexpr std::int64_t kAnyInstant = std::numeric_limits<std::int64_t>::min();

// A bind's type and its value written as a literal, for PREPARE and EXECUTE.
struct Argument {
  std::string type;
  std::string literal;
};

Argument argument(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return {"text", "'" + *text + "'"};
  if (const auto* big = std::get_if<std::int64_t>(&value)) return {"bigint", std::to_string(*big)};
  if (const auto* small = std::get_if<std::int32_t>(&value)) return {"integer", std::to_string(*small)};
  if (const auto* flag = std::get_if<bool>(&value)) return {"boolean", *flag ? "TRUE" : "FALSE"};
  if (const auto* texts = std::get_if<SqlTextArray>(&value)) {
    std::vector<std::string> quoted;
    for (const std::string& text : *texts) quoted.push_back("'" + text + "'");
    return {"text[]", fmt::format("ARRAY[{}]::text[]", fmt::join(quoted, ", "))};
  }
  ADD_FAILURE() << "a bind of an unexpected type";
  return {"text", "NULL"};
}

// `count` jobs of the queue "default" in one statement.
std::string insert_jobs(const std::string& prefix, int count, int priority, int awaiting_deps,
                        const std::string& namespace_sql) {
  return fmt::format(
      R"(INSERT INTO "jobs" ("id", "task_name", "payload", "priority", "created_at", "scheduled_at", "has_deps",
                             "awaiting_deps", "namespace")
         SELECT '{0}-' || lpad(n::text, 6, '0'), 't', '', {1}, n, n, {2}, {3}, {4}
         FROM generate_series(1, {5}) AS n)",
      prefix, priority, awaiting_deps > 0 ? "TRUE" : "FALSE", awaiting_deps, namespace_sql, count);
}

void run_sql(postgres::Connection& connection, const std::string& sql) {
  auto done = connection.exec(sql);
  EXPECT_TRUE(done.ok()) << done.error().to_string() << "\n" << sql;
}

// A connection to the schema, its tables made by the migrations.
std::optional<postgres::Connection> migrated(const testing::PostgresSchema& schema) {
  auto connection = schema.connect();
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  if (!connection.ok()) return std::nullopt;
  auto done = migrations::run_migrations_postgres(*connection, "schema_migrations", migrations::core_migrations());
  EXPECT_TRUE(done.ok()) << done.error().to_string();
  if (!done.ok()) return std::nullopt;
  return std::move(*connection);
}

// The plan of `statement` prepared under `name`, its custom plan for the
// bound values or its generic plan by `mode`.
std::vector<std::string> explain(postgres::Connection& connection, const SqlStatement& statement,
                                 const std::string& name, const char* mode) {
  std::vector<std::string> types;
  std::vector<std::string> literals;
  for (const SqlValue& bind : statement.binds) {
    Argument given = argument(bind);
    types.push_back(given.type);
    literals.push_back(given.literal);
  }
  for (const std::string& sql : {fmt::format("SET plan_cache_mode = {}", mode),
                                 fmt::format("PREPARE {}({}) AS {}", name, fmt::join(types, ", "), statement.text)}) {
    auto done = connection.exec(sql);
    EXPECT_TRUE(done.ok()) << done.error().to_string() << "\n" << sql;
    if (!done.ok()) return {};
  }
  auto plan = connection.query_texts(
      {fmt::format("EXPLAIN (COSTS OFF) EXECUTE {}({})", name, fmt::join(literals, ", ")), {}});
  EXPECT_TRUE(plan.ok()) << plan.error().to_string();
  return plan.ok() ? *plan : std::vector<std::string>{};
}

// The schema's tables under one of three states of statistics: none, those
// of the tables emptied after jobs had run (which call every plan free),
// fresh ones. `fill` stores the rows; fresh statistics are taken after it.
enum class Statistics { None, OfEmptyTables, Fresh };
constexpr Statistics kStatistics[] = {Statistics::None, Statistics::OfEmptyTables, Statistics::Fresh};

const char* describe(Statistics statistics) {
  switch (statistics) {
    case Statistics::None: return "no statistics";
    case Statistics::OfEmptyTables: return "statistics of empty tables";
    case Statistics::Fresh: return "fresh statistics";
  }
  return "";
}

template <class Fill>
void store_under(Statistics statistics, postgres::Connection& connection, Fill fill) {
  auto exec = [&](const std::string& sql) { run_sql(connection, sql); };
  exec(R"(DELETE FROM "jobs")");
  exec(R"(DELETE FROM "job_dependencies")");
  if (statistics == Statistics::OfEmptyTables) {
    // The pages the run jobs left behind, analysed once empty.
    exec(insert_jobs("done", 3000, 0, 0, "NULL"));
    exec(R"(DELETE FROM "jobs")");
    exec(R"(ANALYZE "jobs")");
    exec(R"(ANALYZE "job_dependencies")");
    auto tuples = connection.query_texts(
        {R"(SELECT reltuples::bigint::text FROM pg_class WHERE oid = '"jobs"'::regclass)", {}});
    ASSERT_TRUE(tuples.ok()) << tuples.error().to_string();
    ASSERT_EQ(*tuples, std::vector<std::string>{"0"}) << "the statistics must claim an empty table";
  }
  fill();
  if (statistics == Statistics::Fresh) {
    exec(R"(ANALYZE "jobs")");
    exec(R"(ANALYZE "job_dependencies")");
  }
}

// The lines of one CTE of the plan: from its "CTE name" line to the next
// CTE or the statement's own top node.
std::string plan_section(const std::vector<std::string>& plan, const std::string& cte) {
  std::string section;
  bool inside = false;
  for (const std::string& line : plan) {
    const bool starts_cte = line.find("CTE ") != std::string::npos && line.find("CTE Scan") == std::string::npos;
    if (starts_cte) inside = line.find("CTE " + cte) != std::string::npos;
    else if (inside && line.rfind("  ->", 0) == 0) inside = false;
    if (inside) section += line + "\n";
  }
  return section;
}

// Under statistics that say the table is empty (taken once its jobs had
// run, before thousands more came), as under none and under fresh ones, the
// claim walks the claim index of its namespace in order, stopping at its
// limit, behind 3,000 jobs ahead in priority that wait on a dependency and
// 3,000 of another namespace; it then updates the picked jobs where they
// lie, not through a walk of the table or of an index. The generic plan of a prepared
// statement, which knows no bound value, does the same.
TEST(PostgresPlans, ClaimWalksTheClaimIndexInOrderWhateverTheStatistics) {
  DROVEK_REQUIRE_POSTGRES(schema);
  std::optional<postgres::Connection> connection = migrated(schema);
  ASSERT_TRUE(connection);
  auto exec = [&](const std::string& sql) { run_sql(*connection, sql); };

  struct Claim {
    std::optional<std::string> namespace_;
    bool lifo;
    const char* index;
  };
  const std::vector<Claim> claims = {
      {std::nullopt, false, "idx_jobs_claim_ready"},
      {"tenant", false, "idx_jobs_claim_ready_namespace"},
      // Newest first is not the index's order: the claim sorts, but only
      // the due jobs of its own index range.
      {std::nullopt, true, "idx_jobs_claim_ready"},
  };
  int prepared = 0;

  for (Statistics statistics : kStatistics) {
    SCOPED_TRACE(describe(statistics));
    store_under(statistics, *connection, [&] {
      exec(insert_jobs("waiting", 3000, 10, 1, "NULL"));
      exec(insert_jobs("foreign", 3000, 10, 0, "'elsewhere'"));
      exec(insert_jobs("ready", 20, 0, 0, "NULL"));
      exec(insert_jobs("tenant", 20, 0, 0, "'tenant'"));
    });

    for (const Claim& claim : claims) {
      for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
        SCOPED_TRACE(fmt::format("namespace {}, {}, {}", claim.namespace_.value_or("none"),
                                 claim.lifo ? "newest first" : "oldest first", mode));
        SqlStatement statement = sql::claim_due_jobs_postgres("default", kNow, claim.namespace_, 1, claim.lifo,
                                                              claim_by(std::string("worker")));
        const std::vector<std::string> plan = explain(*connection, statement, fmt::format("claim_{}", ++prepared), mode);

        const std::string picked = plan_section(plan, "picked");
        const std::string claimed = plan_section(plan, "claimed");
        EXPECT_NE(picked.find(fmt::format("Index Scan using {} on jobs", claim.index)), std::string::npos)
            << fmt::format("{}", fmt::join(plan, "\n"));
        EXPECT_NE(picked.find("Limit"), std::string::npos) << picked;
        if (!claim.lifo) {
          EXPECT_EQ(picked.find("Sort"), std::string::npos) << picked;
        }
        EXPECT_NE(claimed.find("Tid Scan on jobs"), std::string::npos) << claimed;
        EXPECT_EQ(claimed.find("Join"), std::string::npos) << claimed;
        EXPECT_EQ(claimed.find("Loop"), std::string::npos) << claimed;
      }
    }
  }
}

// A completion takes its edges off the counts of the jobs that wait on it.
// Behind 3,000 jobs waiting on another parent, under any statistics and in
// the generic plan, the jobs are read by their keys (the primary key with
// the dependents' ids), with or without the change announcement, for a job
// that nobody waits on as for one that two jobs wait on: never a walk of
// the table or of an index over the waiting jobs.
TEST(PostgresPlans, CompletionReachesItsDependentsByKeyWhateverTheStatistics) {
  DROVEK_REQUIRE_POSTGRES(schema);
  std::optional<postgres::Connection> connection = migrated(schema);
  ASSERT_TRUE(connection);
  auto exec = [&](const std::string& sql) { run_sql(*connection, sql); };
  // Every job whose id starts with `dependents` waits on `parent`.
  auto edges = [](const char* parent, const char* dependents) {
    return fmt::format(R"(INSERT INTO "job_dependencies" ("id", "job_id", "depends_on_job_id")
                          SELECT 'edge-' || "id", "id", '{}' FROM "jobs" WHERE "id" LIKE '{}-%')",
                       parent, dependents);
  };
  int prepared = 0;

  for (Statistics statistics : kStatistics) {
    SCOPED_TRACE(describe(statistics));
    store_under(statistics, *connection, [&] {
      exec(insert_jobs("waiting", 3000, 10, 1, "NULL"));
      exec(edges("held", "waiting"));
      exec(insert_jobs("child", 2, 0, 1, "NULL"));
      exec(edges("parent", "child"));
    });

    for (const char* completed : {"lonely", "parent"}) {
      for (const std::optional<std::string>& announce : {std::optional<std::string>{}, std::optional<std::string>{"ch"}}) {
        for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
          SCOPED_TRACE(fmt::format("completed {}, {}, {}", completed, announce ? "announced" : "silent", mode));
          const std::vector<std::string> ids = {completed};
          SqlStatement statement = sql::release_waiting_dependents(SqlDialect::Postgres, ids, announce);
          const std::vector<std::string> plan =
              explain(*connection, statement, fmt::format("release_{}", ++prepared), mode);
          const std::string text = fmt::format("{}", fmt::join(plan, "\n"));
          // The table is read through its primary key alone, looked up
          // with the dependents' ids, whether by an index or a bitmap scan.
          int key_reads = 0;
          for (std::size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].find("jobs_pkey") == std::string::npos) continue;
            ++key_reads;
            EXPECT_TRUE(i + 1 < plan.size() && plan[i + 1].find("Index Cond: (id = ANY") != std::string::npos)
                << text;
          }
          EXPECT_GE(key_reads, 1) << text;
          EXPECT_EQ(text.find("Seq Scan on jobs"), std::string::npos) << text;
          EXPECT_EQ(text.find("idx_jobs"), std::string::npos) << text;
          EXPECT_EQ(text.find("Join"), std::string::npos) << text;
        }
      }
    }
  }
}

// `count` schedules from `first` on, due years from now, enabled or paused,
// of a namespace (its SQL literal, NULL for none), recorded or not (NULL).
std::string insert_schedules(int first, int count, bool enabled, const std::string& namespace_sql,
                             const std::string& recorded_sql) {
  return fmt::format(
      R"(INSERT INTO "periodic_tasks" ("name", "task_name", "cron_expr", "queue", "enabled", "next_run", "namespace",
                                       "namespace_recorded")
         SELECT 's' || n, 't', '@yearly', 'q', {}, 4000000000000 + n, {}, {} FROM generate_series({}, {}) AS n)",
      enabled ? "TRUE" : "FALSE", namespace_sql, recorded_sql, first, first + count - 1);
}

// Every worker reads the earliest next run of its namespace's enabled
// schedules (of all, and after now) at least once a second, and the due
// ones, from the earliest to now, when one has come. Behind 2,000 schedules
// of its own namespace that are not due, 100 paused ones and 2,000 of each
// other namespace and of no namespace known, under any statistics and in
// the generic plan, each read searches a next-run index, never walking the
// table, and the earliest is the first entry the index gives, with no sort:
// the schedules without a namespace are read through one index, which
// holds those of no namespace known; a namespace reads its part of the
// namespaces' index, then the index of those of no namespace known.
TEST(PostgresPlans, PeriodicReadsSearchTheNextRunIndexWhateverTheStatistics) {
  DROVEK_REQUIRE_POSTGRES(schema);
  std::optional<postgres::Connection> connection = migrated(schema);
  ASSERT_TRUE(connection);
  auto exec = [&](const std::string& sql) { run_sql(*connection, sql); };
  const auto fill = [&] {
    int first = 1;
    for (const auto& [namespace_sql, recorded_sql] : {std::pair{"NULL", "TRUE"}, std::pair{"'a'", "TRUE"},
                                                       std::pair{"'b'", "TRUE"}, std::pair{"NULL", "NULL"}}) {
      exec(insert_schedules(first, 2000, true, namespace_sql, recorded_sql));
      exec(insert_schedules(first + 2000, 100, false, namespace_sql, recorded_sql));
      first += 2100;
    }
  };
  int prepared = 0;

  for (Statistics statistics : kStatistics) {
    SCOPED_TRACE(describe(statistics));
    exec(R"(DELETE FROM "periodic_tasks")");
    if (statistics == Statistics::OfEmptyTables) {
      fill();
      exec(R"(DELETE FROM "periodic_tasks")");
      exec(R"(ANALYZE "periodic_tasks")");
    }
    fill();
    if (statistics == Statistics::Fresh) exec(R"(ANALYZE "periodic_tasks")");

    struct Read {
      const char* name;
      std::vector<SqlStatement> statements;
      bool earliest;
    };
    using Namespace = std::optional<std::string>;
    for (const Namespace& namespace_ : {Namespace{}, Namespace{"a"}}) {
      const std::vector<std::string> indexes =
          namespace_ ? std::vector<std::string>{"using idx_periodic_tasks_next_run_namespace on",
                                                "using idx_periodic_tasks_next_run_unrecorded on"}
                     : std::vector<std::string>{"using idx_periodic_tasks_next_run on"};
      const Read reads[] = {
          {"earliest next run", sql::select_next_periodic_run(SqlDialect::Postgres, namespace_, kAnyInstant), true},
          {"earliest next run after now", sql::select_next_periodic_run(SqlDialect::Postgres, namespace_, kNow),
           true},
          {"due schedules", sql::select_due_periodic_tasks(SqlDialect::Postgres, namespace_, kNow - 1000, kNow),
           false},
      };
      for (const Read& read : reads) {
        ASSERT_EQ(read.statements.size(), indexes.size()) << read.name;
        for (std::size_t i = 0; i < indexes.size(); ++i) {
          for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
            SCOPED_TRACE(fmt::format("{}, {} #{}, {}", namespace_.value_or("no namespace"), read.name, i, mode));
            const std::vector<std::string> plan =
                explain(*connection, read.statements[i], fmt::format("periodic_{}", ++prepared), mode);
            const std::string text = fmt::format("{}", fmt::join(plan, "\n"));
            EXPECT_NE(text.find(indexes[i]), std::string::npos) << text;
            EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
            EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
            if (read.earliest) {
              EXPECT_NE(text.find("Limit"), std::string::npos) << text;
            }
          }
        }
      }
    }
  }
}

// A worker reads its own claims every few seconds, in one statement: its
// claims by the owner's index whatever the statistics say, then each job by
// key, however many jobs other workers (3,000 here, of two namespaces) run.
TEST(PostgresPlans, AWorkersClaimsAreReadFromItsOwnWhateverTheStatistics) {
  DROVEK_REQUIRE_POSTGRES(schema);
  std::optional<postgres::Connection> connection = migrated(schema);
  ASSERT_TRUE(connection);
  auto exec = [&](const std::string& sql) { run_sql(*connection, sql); };
  const auto fill = [&] {
    exec(R"(DELETE FROM "execution_claims")");
    for (const char* namespace_sql : {"NULL", "'tenant'"}) {
      const std::string prefix = namespace_sql[0] == 'N' ? "plain" : "tenant";
      exec(insert_jobs(prefix, 1500, 0, 0, namespace_sql));
      exec(fmt::format(R"(UPDATE "jobs" SET "status" = 1 WHERE "id" LIKE '{}-%')", prefix));
      exec(fmt::format(R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "claim_token")
                          SELECT "id", CASE WHEN "id" LIKE '%-00000_' THEN 'w' ELSE 'other-' || "id" END, 1, 't'
                          FROM "jobs" WHERE "id" LIKE '{}-%')",
                       prefix));
    }
  };
  int prepared = 0;
  for (Statistics statistics : kStatistics) {
    SCOPED_TRACE(describe(statistics));
    store_under(statistics, *connection, fill);
    if (statistics == Statistics::Fresh) exec(R"(ANALYZE "execution_claims")");
    for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
      SCOPED_TRACE(mode);
      const std::vector<std::string> plan =
          explain(*connection, sql::select_execution_claims_of_owner_with_jobs(SqlDialect::Postgres, "w"),
                  fmt::format("held_claims_{}", ++prepared), mode);
      const std::string text = fmt::format("{}", fmt::join(plan, "\n"));
      EXPECT_NE(text.find("idx_execution_claims_worker"), std::string::npos) << text;
      EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
      // Statistics that call the table empty make every index of it as
      // cheap as its key for a read by id.
      if (statistics != Statistics::OfEmptyTables) {
        EXPECT_NE(text.find("jobs_pkey"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace drovek
