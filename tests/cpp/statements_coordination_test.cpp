// The statements on the coordination tables (workers, breakers, buckets,
// settings, locks, execution claims) and the per-attempt rows (metrics, job
// errors), executed on a migrated database of each dialect. The upserts are
// where the dialects part: SQLite replaces the whole row, PostgreSQL keeps
// an earlier value that a later write leaves absent.
#include <gtest/gtest.h>

#include "core/storage/sql_common/circuit_breakers.hpp"
#include "core/storage/sql_common/dashboard_settings.hpp"
#include "core/storage/sql_common/distributed_locks.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_errors.hpp"
#include "core/storage/sql_common/periodic_tasks.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sql_common/rate_limits.hpp"
#include "core/storage/sql_common/task_metrics.hpp"
#include "core/storage/sql_common/workers.hpp"
#include "support/claims.hpp"
#include "support/migrate_database.hpp"
#include "support/statement_runner.hpp"

namespace drovek {
namespace {

using namespace sql;
using testing::SqlTestDatabase;
using Rows = SqlTestDatabase::Rows;

// Runs the built statements against real tables and compares what is stored, so that both dialects
// are held to one behaviour except where they are known to part. Each test is instantiated per
// dialect: it migrates a database, builds statements for that dialect, sends them through the
// fixture's helpers and compares rows as text, where an absent value reads NULL. The helpers
// report a failed statement without ending the test. Within a test the steps build on the rows
// that earlier steps left, so their order and their timestamps matter.
class StatementsCoordination : public ::testing::TestWithParam<SqlDialect> {
 protected:
  // Returns the number of changed rows, or -1 on failure, so that a failed statement cannot pass
  // for one that matched 0 rows.
  std::int64_t run(SqlTestDatabase& db, const SqlStatement& statement) {
    auto changed = testing::execute(db, statement);
    EXPECT_TRUE(changed.ok()) << changed.error().to_string() << "\n" << statement.text;
    return changed.ok() ? *changed : -1;
  }
  // A failure comes back as an empty result, which could equal an expected empty one; the
  // expectation here has marked the test as failed by then.
  Rows rows(SqlTestDatabase& db, const SqlStatement& statement) {
    auto out = testing::query(db, statement);
    EXPECT_TRUE(out.ok()) << out.error().to_string() << "\n" << statement.text;
    return out.ok() ? *out : Rows{};
  }
  // Takes plain SQL, so a test can look at columns directly instead of through the statements it
  // is testing.
  Rows rows(SqlTestDatabase& db, const std::string& sql) {
    auto out = db.rows(sql);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? *out : Rows{};
  }
  // What an absent value leaves of an earlier one.
  std::string kept(SqlTestDatabase& db, const std::string& earlier) {
    // For example, kept(db, "100") is "NULL" on SQLite and "100" on PostgreSQL.
    return db.dialect() == SqlDialect::Sqlite ? "NULL" : earlier;
  }
};

TEST_P(StatementsCoordination, WorkerRegistryRegistersBeatsAndListsTheLive) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  WorkerRegistration worker{"w1", "[\"q\"]", "tag", std::nullopt, "ok", 4, "host", 42, "thread", "py", "1.0", "i1"};
  // The two numbers are the time of registration and the liveness cut-off. The statement returns
  // the worker id when it wrote the row and no row when a live holder kept it.
  EXPECT_EQ(rows(db, insert_workers_unless_live(d, worker, 100, 0)), (Rows{{"w1"}}));
  // The host name is cleared to show that a replacement drops the old value in both dialects: it
  // reads NULL below, not "host".
  worker.hostname.reset();
  worker.threads = 8;
  worker.instance = "i2";
  // A holder whose heartbeat (100) is at or after the liveness cut-off keeps
  // its row; once it is older, the new registration replaces the whole row.
  EXPECT_EQ(rows(db, insert_workers_unless_live(d, worker, 200, 100)), Rows{});
  EXPECT_EQ(rows(db, "SELECT last_heartbeat, threads, instance FROM workers"), (Rows{{"100", "4", "i1"}}));
  // The stored heartbeat is 100, so a cut-off of 101 makes the holder stale by one. The new row
  // takes 200 as both its start and its heartbeat.
  EXPECT_EQ(rows(db, insert_workers_unless_live(d, worker, 200, 101)), (Rows{{"w1"}}));
  EXPECT_EQ(
      rows(db, "SELECT worker_id, last_heartbeat, status, threads, started_at, hostname, pid, instance FROM workers"),
      (Rows{{"w1", "200", "active", "8", "200", "NULL", "42", "i2"}}));

  // The absent health report is stored as NULL in both dialects; this upsert does not keep an
  // earlier value.
  run(db, upsert_workers_heartbeat(d, "w1", 300, std::nullopt));
  // A beat changes the stamp and the health report, and keeps the rest.
  EXPECT_EQ(rows(db, "SELECT last_heartbeat, resource_health, status, threads, pid FROM workers"),
            (Rows{{"300", "NULL", "active", "8", "42"}}));
  // A worker without a row comes back with the table's defaults.
  run(db, upsert_workers_last_heartbeat(d, "gone", 250));
  EXPECT_EQ(rows(db, "SELECT last_heartbeat, queues, status, threads FROM workers WHERE worker_id = 'gone'"),
            (Rows{{"250", "default", "active", "0"}}));
  // Without this delete the row would turn up in the last listing, whose cut-off of 0 lets every
  // heartbeat through.
  run(db, delete_workers_by_id(d, "gone"));

  WorkerRegistration other;
  other.worker_id = "w2";
  run(db, insert_workers_unless_live(d, other, 299, 0));
  // At the cut-off a worker is still live.
  EXPECT_EQ(rows(db, select_workers_live_ids(d, 300)), (Rows{{"w1"}}));
  // The heartbeats are 300 for w1 and 299 for w2, so lowering the cut-off by one brings w2 in.
  // Only the count is compared, as the order is not what is tested.
  EXPECT_EQ(rows(db, select_workers_live_ids(d, 299)).size(), 2u);
  run(db, delete_workers_by_id(d, "w1"));
  EXPECT_EQ(rows(db, select_workers_live_ids(d, 0)), (Rows{{"w2"}}));
}

TEST_P(StatementsCoordination, BreakersAndBucketsAreStoredWhole) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  CircuitBreakerState breaker;
  breaker.task_name = "t";
  breaker.state = 1;
  breaker.opened_at = 10;
  run(db, upsert_circuit_breakers(d, breaker));
  breaker.state = 2;
  // The second write leaves opened_at absent, and it must read NULL in both dialects: a breaker
  // that kept its old stamp would mix two states in one row.
  breaker.opened_at.reset();
  breaker.half_open_at = 20;
  run(db, upsert_circuit_breakers(d, breaker));
  // The threshold is not set in this test, so the 5 is a default.
  EXPECT_EQ(rows(db, "SELECT task_name, state, opened_at, half_open_at, threshold FROM circuit_breakers"),
            (Rows{{"t", "2", "NULL", "20", "5"}}));
  EXPECT_EQ(rows(db, select_circuit_breakers_by_task(d, "t")).size(), 1u);
  EXPECT_TRUE(rows(db, select_circuit_breakers_by_task(d, "other")).empty());

  run(db, upsert_rate_limits(d, RateLimitRow{"k", 4.5, 5, 0.5, 100}));
  run(db, upsert_rate_limits(d, RateLimitRow{"k", 3.5, 5, 0.5, 200}));
  const Rows bucket = rows(db, select_rate_limits_by_key(d, "k"));
  // The lines below index the first row, so the test has to stop here if there is none.
  ASSERT_EQ(bucket.size(), 1u);
  // Compared as a number because the text form of a floating-point column may differ by dialect;
  // 3.5 is exact in binary, so equality holds.
  EXPECT_EQ(std::stod(bucket[0][1]), 3.5);
  EXPECT_EQ(bucket[0][4], "200");
}

TEST_P(StatementsCoordination, PeriodicRegistrationAgainReplacesOrUpdatesTheRow) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  PeriodicTaskRecord task{"nightly", "t", "0 3 * * *", Bytes{1}, std::nullopt, "q", true, std::nullopt, 100,
                          "Europe/Paris", std::nullopt};
  run(db, upsert_periodic_tasks(d, task));
  // Gives the row a last_run of 100, so that the second registration has a value to drop or to
  // keep.
  run(db, update_periodic_schedule(d, "nightly", std::nullopt, 100, 100, 200));
  task.cron_expr = "0 4 * * *";
  // On SQLite the test "args IS NULL" then reads 1; on PostgreSQL it reads f, because the byte
  // from the first registration is still there.
  task.args.reset();
  task.timezone.reset();
  task.next_run = 300;
  run(db, upsert_periodic_tasks(d, task));
  // last_run is never part of a registration; the absent args and time zone
  // keep their values only where the row is updated in place.
  EXPECT_EQ(rows(db, "SELECT name, cron_expr, args IS NULL, next_run, last_run, timezone FROM periodic_tasks"),
            (Rows{{"nightly", "0 4 * * *", d == SqlDialect::Sqlite ? "1" : "f", "300", kept(db, "100"),
                   kept(db, "Europe/Paris")}}));
}

TEST_P(StatementsCoordination, SettingsLocksAndPausedQueues) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  run(db, upsert_dashboard_settings(d, "k", "one", 1));
  // An empty string is a value, not an absent one: it replaces "one" and reads back as empty text
  // instead of NULL.
  run(db, upsert_dashboard_settings(d, "k", "", 2));
  EXPECT_EQ(rows(db, select_dashboard_settings_by_key(d, "k")), (Rows{{"k", "", "2"}}));
  EXPECT_TRUE(rows(db, select_dashboard_settings_by_key(d, "none")).empty());

  ASSERT_TRUE(db.exec("INSERT INTO distributed_locks VALUES ('l', 'a', 1, 50)").ok());
  if (d == SqlDialect::Sqlite) {
    // The lock held by a until 50 passes to b with the times 60 and 90. Only SQLite runs this
    // step, which is why the owner differs by dialect from here on.
    run(db, replace_distributed_locks(d, "l", "b", 60, 90));
    EXPECT_EQ(rows(db, select_distributed_locks_by_name(d, "l")), (Rows{{"l", "b", "60", "90"}}));
  }
  const std::string owner = d == SqlDialect::Sqlite ? "b" : "a";
  // Extension and release name the owner and ignore the expiry.
  EXPECT_EQ(run(db, update_distributed_locks_extend(d, "l", "intruder", 500)), 0);
  EXPECT_EQ(run(db, update_distributed_locks_extend(d, "l", owner, 500)), 1);
  EXPECT_EQ(rows(db, select_distributed_locks_by_name(d, "l"))[0][3], "500");
  // Tried before the owner's release, while the row still exists, so 0 means the owner did not
  // match and not that the lock was gone.
  EXPECT_EQ(run(db, delete_distributed_locks_by_owner(d, "l", "intruder")), 0);
  EXPECT_EQ(run(db, delete_distributed_locks_by_owner(d, "l", owner)), 1);

  // PostgreSQL does not take the integers 1 and 0 for a boolean column, so the literals differ by
  // dialect.
  const std::string yes = d == SqlDialect::Sqlite ? "1" : "true";
  const std::string no = d == SqlDialect::Sqlite ? "0" : "false";
  ASSERT_TRUE(db.exec("INSERT INTO queue_state (queue_name, paused) VALUES ('p', " + yes + "), ('r', " + no + ")")
                  .ok());
  EXPECT_EQ(rows(db, select_queue_state_paused(d)), (Rows{{"p"}}));
}

TEST_P(StatementsCoordination, AJobHasOneExecutionClaimReleasedOnlyUnderItself) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  // The claim times 1001 and 1000 lie on either side of the purge bound tested below.
  run(db, insert_execution_claims(d, "a", claim_by("w1"), 1001));
  run(db, insert_execution_claims(d, "b", claim_by("w2"), 1000));
  // Executed directly because the failure is expected; the fixture's run would report it as an
  // error.
  EXPECT_FALSE(testing::execute(db, insert_execution_claims(d, "a", claim_by("w3"), 5)).ok());  // one claim per job

  const std::vector<std::string> live{"w1"};
  EXPECT_EQ(rows(db, select_execution_claims_not_owned_by(d, live)), (Rows{{"b", "w2", claim_by("w2").token}}));
  // A claim is released only while it is the one named.
  EXPECT_EQ(run(db, delete_execution_claims_held(d, "a", claim_by("w2"))), 0);
  // The right worker with another token releases nothing either: both parts of the claim have to
  // match.
  EXPECT_EQ(run(db, delete_execution_claims_held(d, "a", ExecutionClaim{"w1", "other"})), 0);
  // An empty list excludes no owner, so both claims come back, which also shows that the two
  // refused releases removed nothing.
  EXPECT_EQ(rows(db, select_execution_claims_not_owned_by(d, {})).size(), 2u);
  // The purge bound is exclusive: a claim made at the cut-off stays.
  EXPECT_TRUE(rows(db, select_execution_claims_claimed_before(d, 1000)).empty());
  EXPECT_EQ(rows(db, select_execution_claims_claimed_before(d, 1001)), (Rows{{"b"}}));
  // An id without a claim is passed over, so two ids give a count of 1.
  const std::vector<std::string> gone{"b", "none"};
  EXPECT_EQ(run(db, delete_execution_claims_by_jobs(d, gone)), 1);
  EXPECT_EQ(run(db, delete_execution_claims_by_job(d, "a")), 1);
}

TEST_P(StatementsCoordination, MetricsAndJobErrorsAppendOneRowPerAttempt) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  // Both metric rows belong to job j and differ in their id, so the second is added beside the
  // first.
  run(db, insert_task_metrics(d, TaskMetricInsert{"m1", "t", "j", 5, 6, true, 7, "ns"}));
  run(db, insert_task_metrics(d, TaskMetricInsert{"m2", "t", "j", 1, 0, false, 8, std::nullopt}));
  const std::string yes = d == SqlDialect::Sqlite ? "1" : "t";
  const std::string no = d == SqlDialect::Sqlite ? "0" : "f";
  EXPECT_EQ(rows(db, "SELECT id, wall_time_ns, succeeded, namespace FROM task_metrics ORDER BY id"),
            (Rows{{"m1", "5", yes, "ns"}, {"m2", "1", no, "NULL"}}));

  // The second attempt is stored first, so the listing below is right only if the statement sorts
  // its rows; e3 belongs to another job and must stay out.
  run(db, insert_job_errors(d, "e2", "j", 2, "second", 20));
  run(db, insert_job_errors(d, "e1", "j", 1, "first", 10));
  run(db, insert_job_errors(d, "e3", "other", 1, "x", 10));
  EXPECT_EQ(rows(db, select_job_errors_by_job(d, "j")),
            (Rows{{"e1", "j", "1", "first", "10"}, {"e2", "j", "2", "second", "20"}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementsCoordination, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace drovek
