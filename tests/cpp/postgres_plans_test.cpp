// How PostgreSQL plans the claim statement: a question of its planner, so of
// this backend alone. Statistics lag behind a table that fills and empties
// all day, so the claim must keep its plan whatever they say: walk the
// claim index in order and stop at the limit, then touch the picked rows by
// their keys.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/storage/migrations/migration.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"
#include "support/postgres_schema.hpp"

namespace drovek {
namespace {

constexpr std::int64_t kNow = 1'000'000;

// A bind's type and its value written as a literal, for PREPARE and EXECUTE.
struct Argument {
  std::string type;
  std::string literal;
};

Argument argument(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return {"text", "'" + *text + "'"};
  if (const auto* big = std::get_if<std::int64_t>(&value)) return {"bigint", std::to_string(*big)};
  if (const auto* small = std::get_if<std::int32_t>(&value)) return {"integer", std::to_string(*small)};
  ADD_FAILURE() << "a bind of the claim statement of an unexpected type";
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
TEST(PostgresClaimPlan, WalksTheClaimIndexInOrderWhateverTheStatistics) {
  DROVEK_REQUIRE_POSTGRES(schema);
  auto connection = schema.connect();
  ASSERT_TRUE(connection.ok()) << connection.error().to_string();
  auto migrated =
      migrations::run_migrations_postgres(*connection, "schema_migrations", migrations::core_migrations());
  ASSERT_TRUE(migrated.ok()) << migrated.error().to_string();
  auto exec = [&](const std::string& sql) {
    auto done = connection->exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().to_string() << "\n" << sql;
  };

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
  const char* states[] = {"no statistics", "statistics of an empty table", "fresh statistics"};
  int prepared = 0;

  for (const char* state : states) {
    SCOPED_TRACE(state);
    exec(R"(DELETE FROM "jobs")");
    if (std::string(state) == "statistics of an empty table") {
      // The pages the run jobs left behind, analysed once empty.
      exec(insert_jobs("done", 3000, 0, 0, "NULL"));
      exec(R"(DELETE FROM "jobs")");
      exec(R"(ANALYZE "jobs")");
      auto tuples = connection->query_texts(
          {R"(SELECT reltuples::bigint::text FROM pg_class WHERE oid = '"jobs"'::regclass)", {}});
      ASSERT_TRUE(tuples.ok()) << tuples.error().to_string();
      ASSERT_EQ(*tuples, std::vector<std::string>{"0"}) << "the statistics must claim an empty table";
    }
    exec(insert_jobs("waiting", 3000, 10, 1, "NULL"));
    exec(insert_jobs("foreign", 3000, 10, 0, "'elsewhere'"));
    exec(insert_jobs("ready", 20, 0, 0, "NULL"));
    exec(insert_jobs("tenant", 20, 0, 0, "'tenant'"));
    if (std::string(state) == "fresh statistics") exec(R"(ANALYZE "jobs")");

    for (const Claim& claim : claims) {
      for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
        SCOPED_TRACE(fmt::format("namespace {}, {}, {}", claim.namespace_.value_or("none"),
                                 claim.lifo ? "newest first" : "oldest first", mode));
        SqlStatement statement = sql::claim_due_jobs_postgres("default", kNow, claim.namespace_, 1, claim.lifo,
                                                              std::string("worker"));
        std::vector<std::string> types;
        std::vector<std::string> literals;
        for (const SqlValue& bind : statement.binds) {
          Argument given = argument(bind);
          types.push_back(given.type);
          literals.push_back(given.literal);
        }
        const std::string name = fmt::format("claim_{}", ++prepared);
        exec(fmt::format("SET plan_cache_mode = {}", mode));
        exec(fmt::format("PREPARE {}({}) AS {}", name, fmt::join(types, ", "), statement.text));
        auto plan = connection->query_texts(
            {fmt::format("EXPLAIN (COSTS OFF) EXECUTE {}({})", name, fmt::join(literals, ", ")), {}});
        ASSERT_TRUE(plan.ok()) << plan.error().to_string();

        const std::string picked = plan_section(*plan, "picked");
        const std::string claimed = plan_section(*plan, "claimed");
        EXPECT_NE(picked.find(fmt::format("Index Scan using {} on jobs", claim.index)), std::string::npos)
            << fmt::format("{}", fmt::join(*plan, "\n"));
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

}  // namespace
}  // namespace drovek
