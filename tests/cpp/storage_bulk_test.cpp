/*
 * Checks the three bulk operations that cancel and archive pending jobs: expiring, revoking a task
 * and purging a queue. A table describes each operation by the jobs it must take, the jobs it must
 * leave and the call itself, and the shared tests run every entry on a freshly opened store. They
 * check the returned count, the archived rows with their reason, and that pending dependents are
 * cancelled along with the job they wait on. A further suite makes the archive refuse rows
 * partway, to show which batches stay committed and that a second call finishes the rest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/storage/dispatch/maintenance.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::new_job;

// One of the three bulk finishers, with the jobs it must take and the jobs
// it must leave alone.
struct BulkCase {
  const char* name;
  // The exact error text a finished job carries in the archive; the tests count and compare by it.
  const char* reason;
  // A Pending job the operation finishes.
  std::function<NewJob(std::int64_t now)> matching;
  // Jobs that look alike but must stay where they are; `running` ones are
  // moved to Running before the call.
  std::vector<std::function<NewJob(std::int64_t now)>> decoys;
  // In the table these are built like the matching job, so their status alone keeps them from
  // being taken.
  std::vector<std::function<NewJob(std::int64_t now)>> running;
  std::function<Result<std::uint64_t>(const StorageBackend&, std::int64_t now)> run;
};

NewJob expiring_at(std::optional<std::int64_t> expires_at) {
  NewJob job = new_job("mail");
  job.expires_at = expires_at;
  return job;
}

// An expired job of a tenant: the sweep of a worker without a namespace
// leaves it to that tenant's workers.
NewJob expired_in_tenant(std::int64_t now) {
  NewJob job = expiring_at(now - 1);
  job.namespace_ = "tenant";
  return job;
}

NewJob of(const std::string& queue, const std::string& task) {
  NewJob job = new_job(queue);
  job.task_name = task;
  return job;
}

// Each decoy differs from the matching job in one respect. For expiry that includes the boundary:
// a job expiring at now - 1 is taken, one expiring at now is not yet. Revoke's decoy shares the
// queue but not the task, purge's shares the task but not the queue.
std::vector<BulkCase> bulk_cases() {
  return {
      {"expire", "expired", [](std::int64_t now) { return expiring_at(now - 1); },
       {[](std::int64_t now) { return expiring_at(now); }, [](std::int64_t) { return expiring_at(std::nullopt); },
        expired_in_tenant},
       {[](std::int64_t now) { return expiring_at(now - 1); }},
       [](const StorageBackend& b, std::int64_t now) { return storage_expire_pending_jobs(b, now, std::nullopt); }},
      {"revoke", "revoked", [](std::int64_t) { return of("mail", "send"); },
       {[](std::int64_t) { return of("mail", "other"); }},
       {[](std::int64_t) { return of("mail", "send"); }},
       [](const StorageBackend& b, std::int64_t) { return storage_revoke_task(b, "send"); }},
      {"purge", "purged", [](std::int64_t) { return of("mail", "send"); },
       {[](std::int64_t) { return of("other", "send"); }},
       {[](std::int64_t) { return of("mail", "send"); }},
       [](const StorageBackend& b, std::int64_t) { return storage_purge_queue(b, "mail"); }},
  };
}

class StorageBulk : public testing::StorageTest {
 protected:
  // Hides the base fixture's store, so a single job goes in as a list of one. On failure the
  // result is empty, and a caller's at(0) then throws instead of reading past the end.
  std::vector<Job> store(std::vector<NewJob> requests) {
    auto stored = storage_enqueue_batch(backend(), std::move(requests));
    EXPECT_TRUE(stored.ok()) << stored.error().to_string();
    return stored.ok() ? *stored : std::vector<Job>{};
  }

  std::vector<Job> store(const std::function<NewJob(std::int64_t)>& make, int count, std::int64_t now) {
    return store(std::vector<NewJob>(count, make(now)));
  }

  // Dependents cancelled by the cascade carry another error text and so don't count here.
  std::int64_t archived(const std::string& error) {
    return count_jobs(JobPlace::Archived, [&](const testing::JobRow& row) {
      return row.status == JobStatus::Cancelled && row.error == error;
    });
  }
};

TEST_P(StorageBulk, FinishesEveryMatchingPendingJobAcrossFullBatches) {
  for (const BulkCase& c : bulk_cases()) {
    // Batches hold 500 jobs: 1200 makes two full ones and a remainder, 500 ends exactly on a full
    // one, and 3 never fills one.
    for (const int count : {1200, 500, 3}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(count));
      open_fresh_store();
      const std::int64_t now = now_ms();
      store(c.matching, count, now);
      std::vector<std::string> kept;
      for (const auto& decoy : c.decoys) kept.push_back(store(decoy, 1, now).at(0).id);
      std::vector<std::string> running;
      for (const auto& make : c.running) running.push_back(store(make, 1, now).at(0).id);
      for (const auto& id : running) probe().force_running(id, 1);

      auto finished = c.run(backend(), now);
      ASSERT_TRUE(finished.ok()) << finished.error().to_string();
      EXPECT_EQ(*finished, static_cast<std::uint64_t>(count));
      EXPECT_EQ(archived(c.reason), count);
      EXPECT_EQ(probe().jobs(JobPlace::Live).size(), kept.size() + running.size());
      for (const auto& id : kept) EXPECT_EQ(get(id).status, JobStatus::Pending);
      for (const auto& id : running) EXPECT_EQ(get(id).status, JobStatus::Running);
    }
  }
}

TEST_P(StorageBulk, ExpiryStampsTheGivenInstant) {
  // A fixed instant far from the clock's, so completed_at can match only if it comes from the
  // argument.
  const std::int64_t now = 5'000'000;
  const Job job = store({expiring_at(now - 1)}).at(0);
  ASSERT_TRUE(storage_expire_pending_jobs(backend(), now, std::nullopt).ok());
  const Job expired = get(job.id);
  EXPECT_EQ(expired.status, JobStatus::Cancelled);
  EXPECT_EQ(expired.completed_at, now);
  EXPECT_EQ(expired.error, "expired");
}

TEST_P(StorageBulk, FinishedJobsCancelWhatWaitsOnThem) {
  for (const BulkCase& c : bulk_cases()) {
    SCOPED_TRACE(c.name);
    open_fresh_store();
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
    // This job waits on root just as b does but is already running, so the cascade must pass it
    // by.
    probe().force_running(started.id, 1);

    auto finished = c.run(backend(), now);
    ASSERT_TRUE(finished.ok()) << finished.error().to_string();
    // Only root counts; the dependents cancelled with it are not in the number returned.
    EXPECT_EQ(*finished, 1u);
    EXPECT_EQ(get(root.id).error, c.reason);
    for (const Job* dependent : {&b, &grandchild}) {
      const Job after = get(dependent->id);
      EXPECT_EQ(after.status, JobStatus::Cancelled);
      // The grandchild too names root, where the cascade began, and not b, the job it waits on
      // directly.
      EXPECT_EQ(after.error, "dependency cancelled: " + root.id);
    }
    EXPECT_EQ(get(started.id).status, JobStatus::Running);
  }
}

DROVEK_STORAGE_SUITE(StorageBulk);

// What a batch whose write is refused leaves, on the SQL stores, which can
// refuse one.
class StorageBulkUndo : public StorageBulk {};

TEST_P(StorageBulkUndo, AFailingBatchKeepsTheBatchesCommittedBeforeIt) {
  store([](std::int64_t) { return of("mail", "send"); }, 1200, 0);
  // The archive refuses its 1001st row: the third batch fails as a whole.
  testing::Fault full = refusals().refuse_archiving_beyond(1000);

  auto purged = storage_purge_queue(backend(), "mail");
  ASSERT_FALSE(purged.ok());
  EXPECT_NE(purged.error().to_string().find("refused"), std::string::npos);
  // Two batches of 500 are in the archive; the 200 jobs of the third stay pending, since its
  // writes were undone together.
  EXPECT_EQ(archived("purged"), 1000);
  EXPECT_EQ(stats("mail").pending, 200);

  full.lift();
  auto rest = storage_purge_queue(backend(), "mail");
  ASSERT_TRUE(rest.ok()) << rest.error().to_string();
  EXPECT_EQ(*rest, 200u);
}

DROVEK_SQL_ONLY_STORAGE_SUITE(StorageBulkUndo);

}  // namespace
}  // namespace drovek
