/*
 * Tests calls made on live jobs: progress, cancel requests, recorded errors, handing a claimed job
 * back, and counting what runs. The fixture stores jobs, claims the next one of a queue and reads
 * integer columns straight from the jobs table, so results are checked apart from the calls under
 * test. Where a call takes a namespace, a name narrows it to the jobs of that namespace and
 * nullopt leaves it unrestricted; several tests try both.
 */
#include <gtest/gtest.h>

#include "core/storage/sqlite/job_errors.hpp"
#include "core/storage/sqlite/jobs_cancel.hpp"
#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_finish.hpp"
#include "core/storage/sqlite/jobs_progress.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

class SqliteRunningJobTest : public SqliteBackendTest {
 protected:
  // On failure the test is marked and an empty Job comes back, so the lines after it run on
  // without reading a missing value.
  Job store(NewJob request) {
    auto job = sqlite_store_job(backend_, std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }
  Job store_in(const std::string& queue, std::optional<std::string> ns, std::string task = "task") {
    NewJob request = new_job(queue);
    request.namespace_ = std::move(ns);
    request.task_name = std::move(task);
    return store(std::move(request));
  }
  // The fatal check ends this helper alone; the calling test goes on after it.
  void claim(const std::string& queue) {
    auto claimed = sqlite_claim_next(backend_, {queue}, now_ms(), std::nullopt, {});
    ASSERT_TRUE(claimed.ok() && claimed->has_value());
  }
  std::int64_t column(const std::string& name, const std::string& id) {
    return scalar("SELECT " + name + " FROM jobs WHERE id = '" + id + "'");
  }
};

TEST_F(SqliteRunningJobTest, ProgressIsCheckedForRangeAndVisibility) {
  const Job job = store_in("p", "ns");
  struct Case {
    std::int32_t progress;
    std::optional<std::string> ns;
    std::string id;
    std::string error;  // empty: accepted
  };
  // The bounds 0 and 100 are themselves accepted. A job hidden by its namespace gives the same
  // error as one that does not exist.
  const std::vector<Case> cases{
      {-1, std::nullopt, job.id, "progress must be between 0 and 100"},
      {101, std::nullopt, job.id, "progress must be between 0 and 100"},
      {0, std::nullopt, job.id, ""},
      {100, "ns", job.id, ""},
      {50, "other", job.id, "job not found: " + job.id},
      {50, std::nullopt, "missing", "job not found: missing"},
  };
  for (const Case& c : cases) {
    auto done = sqlite_update_progress(backend_, c.id, c.progress, c.ns);
    EXPECT_EQ(done.ok() ? "" : done.error().to_string(), c.error) << c.progress;
    if (done.ok()) {
      EXPECT_EQ(column("progress", job.id), c.progress);
    }
  }
  EXPECT_EQ(column("progress", job.id), 100);  // refused calls left it alone
}

TEST_F(SqliteRunningJobTest, CancelRequestIsReadFromTheLiveJobOnly) {
  const Job job = store_in("c", "ns");
  EXPECT_FALSE(*sqlite_is_cancel_requested(backend_, job.id, std::nullopt));
  // The refusal is a plain false in an ok result, not an error; a request is granted once the job
  // is claimed below.
  EXPECT_FALSE(*sqlite_request_cancel(backend_, job.id, std::nullopt));  // Pending: not asked
  claim("c");
  ASSERT_TRUE(*sqlite_request_cancel(backend_, job.id, "ns"));
  EXPECT_TRUE(*sqlite_is_cancel_requested(backend_, job.id, std::nullopt));
  EXPECT_TRUE(*sqlite_is_cancel_requested(backend_, job.id, "ns"));
  EXPECT_FALSE(*sqlite_is_cancel_requested(backend_, job.id, "other"));
  EXPECT_FALSE(*sqlite_is_cancel_requested(backend_, "missing", std::nullopt));
  // Completing moves the row out of jobs, and the flag that was set goes out of reach with it.
  ASSERT_TRUE(sqlite_mark_job_complete(backend_, job.id, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(*sqlite_is_cancel_requested(backend_, job.id, std::nullopt));  // archived: not consulted
}

TEST_F(SqliteRunningJobTest, JobErrorsAreWrittenOnlyWhereTheJobIsVisible) {
  const Job job = store_in("e", "ns");
  // A job outside the given namespace is no error here: the call reports success and writes
  // nothing.
  ASSERT_TRUE(sqlite_record_job_error(backend_, job.id, 1, "boom", "other").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_errors"), 0);
  ASSERT_TRUE(sqlite_record_job_error(backend_, job.id, 1, "boom", "ns").ok());
  // Without a namespace no job has to exist, so an id that was never stored still gets its error
  // row.
  ASSERT_TRUE(sqlite_record_job_error(backend_, "never-stored", 2, "gone", std::nullopt).ok());
  EXPECT_EQ(scalar("SELECT attempt FROM job_errors WHERE job_id = '" + job.id + "' AND error = 'boom'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_errors WHERE job_id = 'never-stored'"), 1);
}

TEST_F(SqliteRunningJobTest, UnclaimPutsTheJobBackDueAtTheGivenTime) {
  const Job job = store_in("u", std::nullopt);
  claim("u");
  ASSERT_TRUE(sqlite_unclaim_job(backend_, job.id, 12345).ok());
  // 0 is Pending. The retry count checked below is still 0, so handing a job back costs it no
  // attempt.
  EXPECT_EQ(column("status", job.id), 0);
  EXPECT_EQ(column("scheduled_at", job.id), 12345);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE started_at IS NOT NULL"), 0);
  EXPECT_EQ(column("retry_count", job.id), 0);
  EXPECT_EQ(sqlite_unclaim_job(backend_, "missing", 1).error().to_string(), "job not found: missing");
}

TEST_F(SqliteRunningJobTest, RunningCountsPerTaskAndNamespace) {
  store_in("r", "a", "t");
  store_in("r", std::nullopt, "t");
  store_in("r", "a", "t");
  store_in("r", "a", "other");  // left Pending: claims go oldest first
  store_in("r", "a", "t");
  // Three claims take the first three jobs stored, two of namespace a and one without. That gives
  // 3 for t across namespaces and 2 within a.
  claim("r");
  claim("r");
  claim("r");
  const auto count = [&](const std::string& task, std::optional<std::string> ns) {
    auto n = sqlite_count_running_by_task(backend_, task, ns);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  };
  EXPECT_EQ(count("t", std::nullopt), 3);
  EXPECT_EQ(count("t", "a"), 2);
  EXPECT_EQ(count("other", std::nullopt), 0);
  EXPECT_EQ(count("missing", std::nullopt), 0);
}

}  // namespace
}  // namespace drovek
