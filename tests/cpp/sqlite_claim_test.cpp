#include <gtest/gtest.h>

#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

class SqliteClaimTest : public SqliteBackendTest {
 protected:
  std::string store(NewJob request) {
    auto job = sqlite_store_job(backend_, std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? job->id : std::string();
  }
};

TEST_F(SqliteClaimTest, ClaimOrder) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* what;
    bool lifo;
    std::vector<std::pair<std::int32_t, std::int64_t>> jobs;  // priority, scheduled_at
    int expected;  // index claimed first, -1 for none
  };
  const Case cases[] = {
      {"higher priority first", false, {{1, 10}, {5, 20}}, 1},
      {"fifo: earlier scheduled first", false, {{0, 20}, {0, 10}}, 1},
      {"fifo: equal times, smaller id first", false, {{0, 10}, {0, 10}}, 0},
      {"lifo: later scheduled first", true, {{0, 10}, {0, 20}}, 1},
      {"lifo: equal times, larger id first", true, {{0, 10}, {0, 10}}, 1},
      {"lifo: priority still dominates", true, {{3, 10}, {0, 20}}, 0},
      {"future not claimed", false, {{0, now + 1}}, -1},
      {"due now claimed", false, {{0, now}}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string queue = "order" + std::to_string(n++);
    std::vector<std::string> ids;
    for (auto [priority, at] : c.jobs) ids.push_back(store(new_job(queue, priority, at)));
    auto claimed = sqlite_claim_next(backend_, {queue}, now, std::nullopt, {{queue, c.lifo}});
    ASSERT_TRUE(claimed.ok());
    if (c.expected < 0) {
      EXPECT_FALSE(claimed->has_value());
      continue;
    }
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ((*claimed)->id, ids[c.expected]);
    EXPECT_EQ((*claimed)->status, JobStatus::Running);
    EXPECT_EQ((*claimed)->started_at, now);
    // The candidate read leaves the payload out; the claimed job carries it.
    EXPECT_EQ((*claimed)->payload, (Bytes{1, 2, 3}));
  }
}

// A batch enqueued at once shares one priority and due instant; a claim that
// had to sort them all by id to take the first grew slower with every job.
TEST_F(SqliteClaimTest, FirstInFirstOutCandidatesComeInIndexOrderWithoutASort) {
  for (const auto& namespace_ : {std::optional<std::string>{}, std::optional<std::string>{"tenant"}}) {
    SqlStatement select = sql::select_jobs_claim_candidates(sqlite::kDialect, "default", 1, namespace_, 100, false,
                                                            std::nullopt, sql::Unscoped::EveryNamespace);
    select.text = "EXPLAIN QUERY PLAN " + select.text;
    auto connection = backend_.pool->checkout();
    ASSERT_TRUE(connection.ok());
    std::string plan;
    auto walked = (*connection)->query(select, [&](const sqlite::Row& row) -> Status {
      plan += row.text(3) + "\n";
      return {};
    });
    ASSERT_TRUE(walked.ok()) << walked.error().to_string();
    EXPECT_NE(plan.find("idx_jobs_dequeue"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST_F(SqliteClaimTest, ExpiredCandidateIsCancelledWithItsDependents) {
  const std::int64_t now = now_ms();
  NewJob stale = new_job("expiry", 5);
  stale.expires_at = now - 1;
  const std::string stale_id = store(stale);
  NewJob waiting = new_job("other");
  waiting.depends_on = {stale_id};
  const std::string waiting_id = store(waiting);
  // Expiring at the claim instant itself is not yet expired.
  NewJob on_the_edge = new_job("expiry", 0);
  on_the_edge.expires_at = now;
  const std::string edge_id = store(on_the_edge);

  // Expiry and its cascade belong to the claim: when a dependent cannot be
  // cancelled, nothing of the claim stays, so no dependent is stranded.
  exec("CREATE TRIGGER refuse_dependent BEFORE INSERT ON archived_jobs WHEN NEW.id = '" + waiting_id +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(sqlite_claim_next(backend_, {"expiry"}, now, std::nullopt, {}).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 0"), 3);
  exec("DROP TRIGGER refuse_dependent");

  auto claimed = sqlite_claim_next(backend_, {"expiry"}, now, std::nullopt, {});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  EXPECT_EQ((*claimed)->id, edge_id);
  auto archived = sqlite_get_job(backend_, stale_id, std::nullopt);
  ASSERT_TRUE(archived.ok() && archived->has_value());
  EXPECT_EQ((*archived)->status, JobStatus::Cancelled);
  EXPECT_EQ((*archived)->error, "expired before execution");
  EXPECT_EQ((*archived)->completed_at, now);
  auto dependent = sqlite_get_job(backend_, waiting_id, std::nullopt);
  ASSERT_TRUE(dependent.ok() && dependent->has_value());
  EXPECT_EQ((*dependent)->status, JobStatus::Cancelled);
  EXPECT_EQ((*dependent)->error, "dependency cancelled: " + stale_id);
}

// 150 blocked jobs ahead of a due one: more than a claim window.
TEST_F(SqliteClaimTest, BlockedCandidatesDoNotStarveTheQueue) {
  for (bool lifo : {false, true}) {
    SCOPED_TRACE(lifo ? "lifo" : "fifo");
    const std::string queue = lifo ? "lifo" : "fifo";
    const std::string blocker = store(new_job("blocker", 0, 1'000'000'000'000'000));
    std::string free_id;
    if (!lifo) free_id = store(new_job(queue, 0, 2000));
    for (int i = 0; i < 150; ++i) {
      NewJob blocked = new_job(queue, 0, lifo ? 3000 : 1000);
      blocked.depends_on = {lifo ? free_id : blocker};
      if (lifo && free_id.empty()) {
        // In LIFO the newer dependents wait for the older job they hide.
        free_id = store(new_job(queue, 0, 1000));
        blocked.depends_on = {free_id};
      }
      store(blocked);
    }
    auto one = sqlite_claim_next(backend_, {queue}, 10'000, std::nullopt, {{queue, lifo}});
    ASSERT_TRUE(one.ok() && one->has_value()) << (one.ok() ? "" : one.error().to_string());
    EXPECT_EQ((*one)->id, free_id);
  }
  const std::string queue = "batch";
  const std::string blocker = store(new_job("blocker2", 0, 1'000'000'000'000'000));
  for (int i = 0; i < 150; ++i) {
    NewJob blocked = new_job(queue, 0, 1000);
    blocked.depends_on = {blocker};
    store(blocked);
  }
  const std::string a = store(new_job(queue, 0, 2000));
  const std::string b = store(new_job(queue, 0, 2001));
  auto batch = sqlite_claim_batch(backend_, {queue}, 10'000, std::nullopt, 2, {});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, a);
  EXPECT_EQ((*batch)[1].id, b);
}

// A batch over several queues commits queue by queue; when a later queue
// fails, the jobs already taken are Running and must reach the caller.
TEST_F(SqliteClaimTest, ABatchKeepsWhatItClaimedWhenALaterQueueFails) {
  const std::string first = store(new_job("good"));
  const std::string second = store(new_job("good"));
  store(new_job("bad"));
  exec("CREATE TRIGGER refuse_bad BEFORE UPDATE ON jobs WHEN NEW.queue = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto batch = sqlite_claim_batch(backend_, {"good", "bad"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(batch.ok()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, first);
  EXPECT_EQ((*batch)[1].id, second);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 1"), 2);

  // With nothing claimed before it, the failure is the answer.
  auto refused = sqlite_claim_batch(backend_, {"bad"}, now_ms(), std::nullopt, 5, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("refused"), std::string::npos);
}

TEST_F(SqliteClaimTest, NamespaceScopesTheClaim) {
  NewJob scoped = new_job("ns");
  scoped.namespace_ = "a";
  const std::string in_a = store(scoped);
  const std::string unscoped = store(new_job("ns"));
  auto other = sqlite_claim_next(backend_, {"ns"}, now_ms(), std::string("b"), {});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto mine = sqlite_claim_next(backend_, {"ns"}, now_ms(), std::string("a"), {});
  ASSERT_TRUE(mine.ok() && mine->has_value());
  EXPECT_EQ((*mine)->id, in_a);
  // Without a namespace a claim serves every namespace and none.
  store(scoped);
  auto all = sqlite_claim_batch(backend_, {"ns"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, unscoped);
}

}  // namespace
}  // namespace drovek
