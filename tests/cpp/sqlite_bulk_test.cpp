/*
 * Puts the three bulk finishers, which expire, revoke and purge Pending jobs, through the same
 * checks on a SQLite store. A table of cases pairs each operation with jobs it must take and near
 * misses it must leave, and two tests loop over that table, clearing the tables before each pass.
 * They follow finished jobs into the archive, count what stays live and watch the cancellation
 * spread to dependents. Two further tests pin down the time stamped on expiry and what survives
 * when a later batch fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/storage/sqlite/jobs_bulk.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

// One of the three bulk finishers, with the jobs it must take and the jobs
// it must leave alone.
struct BulkCase {
  const char* name;
  // The error text a finished job must carry, by which the tests find it in the archive.
  const char* reason;
  // A Pending job the operation finishes.
  std::function<NewJob(std::int64_t now)> matching;
  // Jobs that look alike but must stay where they are; `running` ones are
  // moved to Running before the call.
  std::vector<std::function<NewJob(std::int64_t now)>> decoys;
  std::vector<std::function<NewJob(std::int64_t now)>> running;
  std::function<Result<std::uint64_t>(const SqliteBackend&, std::int64_t now)> run;
};

// Without a value the job never expires, which makes it a decoy for the expiry case.
NewJob expiring_at(std::optional<std::int64_t> expires_at) {
  NewJob job = new_job("mail");
  job.expires_at = expires_at;
  return job;
}

NewJob of(const std::string& queue, const std::string& task) {
  NewJob job = new_job(queue);
  job.task_name = task;
  return job;
}

// Each decoy misses by one property: another task for revoke, another queue for purge. For expire
// the limit is strict: with now at 1000, a job expiring at 999 is taken and one expiring at 1000
// stays.
std::vector<BulkCase> bulk_cases() {
  return {
      {"expire", "expired", [](std::int64_t now) { return expiring_at(now - 1); },
       {[](std::int64_t now) { return expiring_at(now); }, [](std::int64_t) { return expiring_at(std::nullopt); }},
       {[](std::int64_t now) { return expiring_at(now - 1); }},
       [](const SqliteBackend& b, std::int64_t now) { return sqlite_expire_pending_jobs(b, now); }},
      {"revoke", "revoked", [](std::int64_t) { return of("mail", "send"); },
       {[](std::int64_t) { return of("mail", "other"); }},
       {[](std::int64_t) { return of("mail", "send"); }},
       [](const SqliteBackend& b, std::int64_t) { return sqlite_revoke_task(b, "send"); }},
      {"purge", "purged", [](std::int64_t) { return of("mail", "send"); },
       {[](std::int64_t) { return of("other", "send"); }},
       {[](std::int64_t) { return of("mail", "send"); }},
       [](const SqliteBackend& b, std::int64_t) { return sqlite_purge_queue(b, "mail"); }},
  };
}

class SqliteBulk : public SqliteBackendTest {
 protected:
  // A failed enqueue gives an empty list, so the callers' at(0) throws instead of reading a job
  // that is not there.
  std::vector<Job> store(std::vector<NewJob> requests) {
    auto stored = sqlite_enqueue_batch(backend_, std::move(requests));
    EXPECT_TRUE(stored.ok()) << stored.error().to_string();
    return stored.ok() ? *stored : std::vector<Job>{};
  }

  // The request is made once and copied, so all the jobs share the same fields and the same
  // instant.
  std::vector<Job> store(const std::function<NewJob(std::int64_t)>& make, int count, std::int64_t now) {
    return store(std::vector<NewJob>(count, make(now)));
  }

  // Also finds jobs that have moved to the archive; the tests read finished ones through it as
  // well.
  Job live(const std::string& id) {
    auto job = sqlite_get_job(backend_, id, std::nullopt);
    EXPECT_TRUE(job.ok() && job->has_value()) << id;
    return job.ok() && job->has_value() ? **job : Job{};
  }

  std::int64_t archived(const std::string& error) {
    return scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 5 AND error = '" + error + "'");
  }
};

TEST_F(SqliteBulk, FinishesEveryMatchingPendingJobAcrossFullBatches) {
  for (const BulkCase& c : bulk_cases()) {
    // Batches hold 500 jobs: 1200 takes two full ones and a rest of 200, 500 ends exactly on a
    // batch boundary, and 3 never fills one.
    for (const int count : {1200, 500, 3}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(count));
      exec("DELETE FROM jobs; DELETE FROM archived_jobs;");
      // Taken once and used both to build the jobs and to run the operation. A later clock reading
      // would push the decoy that expires exactly at this instant over the limit.
      const std::int64_t now = now_ms();
      store(c.matching, count, now);
      std::vector<std::string> kept;
      for (const auto& decoy : c.decoys) kept.push_back(store(decoy, 1, now).at(0).id);
      std::vector<std::string> running;
      for (const auto& make : c.running) running.push_back(store(make, 1, now).at(0).id);
      for (const auto& id : running) exec("UPDATE jobs SET status = 1, started_at = 1 WHERE id = '" + id + "'");

      auto finished = c.run(backend_, now);
      ASSERT_TRUE(finished.ok()) << finished.error().to_string();
      EXPECT_EQ(*finished, static_cast<std::uint64_t>(count));
      EXPECT_EQ(archived(c.reason), count);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), static_cast<std::int64_t>(kept.size() + running.size()));
      for (const auto& id : kept) EXPECT_EQ(live(id).status, JobStatus::Pending);
      for (const auto& id : running) EXPECT_EQ(live(id).status, JobStatus::Running);
    }
  }
}

TEST_F(SqliteBulk, ExpiryStampsTheGivenInstant) {
  // A fixed instant far from the wall clock, so a completion time read from the clock could not
  // pass for the given one.
  const std::int64_t now = 5'000'000;
  const Job job = store({expiring_at(now - 1)}).at(0);
  ASSERT_TRUE(sqlite_expire_pending_jobs(backend_, now).ok());
  const Job expired = live(job.id);
  EXPECT_EQ(expired.status, JobStatus::Cancelled);
  EXPECT_EQ(expired.completed_at, now);
  EXPECT_EQ(expired.error, "expired");
}

TEST_F(SqliteBulk, AFailingBatchKeepsTheBatchesCommittedBeforeIt) {
  store([](std::int64_t) { return of("mail", "send"); }, 1200, 0);
  // The archive refuses its 1001st row: the third batch fails as a whole.
  exec("CREATE TRIGGER archive_full BEFORE INSERT ON archived_jobs "
       "WHEN (SELECT COUNT(*) FROM archived_jobs) >= 1000 BEGIN SELECT RAISE(ABORT, 'archive full'); END");

  auto purged = sqlite_purge_queue(backend_, "mail");
  ASSERT_FALSE(purged.ok());
  EXPECT_NE(purged.error().to_string().find("archive full"), std::string::npos);
  // Two batches of 500 were committed. The third is refused at its first row, and its 200 jobs
  // must still be Pending, not gone from both tables.
  EXPECT_EQ(archived("purged"), 1000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 0"), 200);

  exec("DROP TRIGGER archive_full");
  auto rest = sqlite_purge_queue(backend_, "mail");
  ASSERT_TRUE(rest.ok()) << rest.error().to_string();
  EXPECT_EQ(*rest, 200u);
}

// Builds a chain, root to b to grandchild, plus a dependent of the root that is already Running.
// The cascade must reach both waiting jobs and pass over the running one.
TEST_F(SqliteBulk, FinishedJobsCancelWhatWaitsOnThem) {
  for (const BulkCase& c : bulk_cases()) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs; DELETE FROM archived_jobs; DELETE FROM job_dependencies;");
    const std::int64_t now = now_ms();
    const Job root = store({c.matching(now)}).at(0);
    // Dependents in another queue, of another task and without expiry, so
    // only the cascade can reach them.
    NewJob child = of("downstream", "follow");
    child.depends_on = {root.id};
    const Job b = store({child}).at(0);
    child.depends_on = {b.id};
    const Job grandchild = store({child}).at(0);
    child.depends_on = {root.id};
    const Job started = store({child}).at(0);
    exec("UPDATE jobs SET status = 1, started_at = 1 WHERE id = '" + started.id + "'");

    auto finished = c.run(backend_, now);
    ASSERT_TRUE(finished.ok()) << finished.error().to_string();
    // Only the root counts as finished; the dependents cancelled along with it are not added.
    EXPECT_EQ(*finished, 1u);
    EXPECT_EQ(live(root.id).error, c.reason);
    for (const Job* dependent : {&b, &grandchild}) {
      const Job after = live(dependent->id);
      EXPECT_EQ(after.status, JobStatus::Cancelled);
      // The grandchild waits on b, yet its error names the root, where the cancellation began.
      EXPECT_EQ(after.error, "dependency cancelled: " + root.id);
    }
    EXPECT_EQ(live(started.id).status, JobStatus::Running);
  }
}

}  // namespace
}  // namespace drovek
