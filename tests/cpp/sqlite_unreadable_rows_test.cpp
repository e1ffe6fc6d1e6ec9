// A claim on SQLite that meets job rows holding values of the wrong type
// (SQLite keeps a type per value, so a row written by other hands may): each
// is moved to the dead letters once, named in an ERROR, and the claim takes
// the other jobs in the same call. A row whose id is not text once made the
// claim read it again and again inside its write transaction.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/backend.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

class SqliteUnreadableRowsTest : public testing::SqliteBackendTest {
 protected:
  std::string insert(std::int32_t priority, std::int64_t scheduled_at) {
    NewJob request;
    request.queue = "q";
    request.task_name = "t";
    request.priority = priority;
    request.scheduled_at = scheduled_at;
    auto job = storage_insert_job(StorageBackend{backend_}, request);
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? job->id : std::string();
  }
};

struct Fault {
  const char* name;
  // The update that spoils row 1, the bad job's.
  const char* update;
  const char* why;
};

const Fault kFaults[] = {
    {"an id stored as a blob", "UPDATE jobs SET id = CAST(id AS BLOB) WHERE rowid = 1", "its id is stored as a blob"},
    {"a status stored as text", "UPDATE jobs SET status = 'pending' WHERE rowid = 1", "its status is stored as text"},
    {"a status that is no job status", "UPDATE jobs SET status = 9 WHERE rowid = 1", "its status 9 is no job status"},
    {"a due time stored as text", "UPDATE jobs SET scheduled_at = 'soon' WHERE rowid = 1",
     "its scheduled_at is stored as text"},
    {"a queue stored as a blob", "UPDATE jobs SET queue = CAST(queue AS BLOB) WHERE rowid = 1",
     "its queue is stored as a blob"},
};

TEST_F(SqliteUnreadableRowsTest, AnUnreadableRowIsDeadLetteredOnceAndTheOtherJobsAreClaimed) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    exec("DELETE FROM jobs");
    exec("DELETE FROM dead_letter");
    testing::LogCapture log;
    ASSERT_TRUE(log.capturing());
    // First in the queue's order, and row 1.
    const std::string bad = insert(9, 1'000);
    ASSERT_EQ(scalar("SELECT rowid FROM jobs WHERE id = '" + bad + "'"), 1);
    std::vector<std::string> good;
    for (int i = 0; i < 3; ++i) good.push_back(insert(0, 1'000 + i));
    exec(fault.update);

    const StorageBackend backend{backend_};
    // One job per claim first, as a worker with a batch of one claims.
    auto first = storage_claim_next(backend, {"q"}, now_ms(), std::nullopt, {}, claim_by("w1"));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->id, good[0]);
    auto rest = storage_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 10, {}, claim_by("w1"));
    ASSERT_TRUE(rest.ok()) << rest.error().to_string();
    std::vector<std::string> ids;
    for (const Job& job : *rest) ids.push_back(job.id);
    EXPECT_EQ(ids, std::vector<std::string>(good.begin() + 1, good.end()));

    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE rowid = 1"), 0);
    auto dead = storage_dead_letters(backend, 10, 0, std::nullopt);
    ASSERT_TRUE(dead.ok()) << dead.error().to_string();
    ASSERT_EQ(dead->size(), 1u);
    EXPECT_EQ(dead->front().original_job_id, bad);
    ASSERT_TRUE(dead->front().error.has_value());
    EXPECT_NE(dead->front().error->find(fault.why), std::string::npos) << *dead->front().error;
    {
      const auto records = log.records();
      EXPECT_EQ(std::count_if(records.begin(), records.end(),
                              [&](const testing::LogCapture::Record& r) {
                                return r.level == log::Level::Error && r.message.find(bad) != std::string::npos &&
                                       r.message.find(fault.why) != std::string::npos;
                              }),
                1);
    }
  }
}

}  // namespace
}  // namespace drovek
