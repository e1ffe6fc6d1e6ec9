#include <gtest/gtest.h>

#include "core/storage/dispatch/listings.hpp"
#include "support/claims.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::new_job;

class StorageClaim : public testing::StorageTest {
 protected:
  std::string store(NewJob request) { return StorageTest::store(std::move(request)).id; }
};

TEST_P(StorageClaim, ClaimOrder) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* what;
    bool lifo;
    std::vector<std::pair<std::int32_t, std::int64_t>> jobs;  // priority, scheduled_at
    int expected;  // index claimed first, -1 for none
    // Where Redis differs: it ignores a queue's LIFO order, and keeps the
    // time of a priority below 100 to 2 ms only.
    std::optional<int> on_redis = std::nullopt;
  };
  const Case cases[] = {
      {"higher priority first", false, {{1, 10}, {5, 20}}, 1},
      {"fifo: earlier scheduled first", false, {{0, 20}, {0, 10}}, 1},
      {"fifo: equal times, smaller id first", false, {{0, 10}, {0, 10}}, 0},
      {"lifo: later scheduled first", true, {{0, 10}, {0, 20}}, 1, 0},
      {"lifo: equal times, larger id first", true, {{0, 10}, {0, 10}}, 1, 0},
      {"lifo: priority still dominates", true, {{3, 10}, {0, 20}}, 0},
      {"future not claimed", false, {{0, now + 1}}, -1, 0},
      {"future by 2 ms not claimed", false, {{0, now + 2}}, -1},
      {"due now claimed", false, {{0, now}}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string queue = "order" + std::to_string(n++);
    std::vector<std::string> ids;
    for (auto [priority, at] : c.jobs) ids.push_back(store(new_job(queue, priority, at)));
    auto claimed = storage_claim_next(backend(), {queue}, now, std::nullopt, {{queue, c.lifo}});
    ASSERT_TRUE(claimed.ok());
    const int expected = on_redis() ? c.on_redis.value_or(c.expected) : c.expected;
    if (expected < 0) {
      EXPECT_FALSE(claimed->has_value());
      continue;
    }
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ((*claimed)->id, ids[expected]);
    EXPECT_EQ((*claimed)->status, JobStatus::Running);
    EXPECT_EQ((*claimed)->started_at, now);
    // The candidate read leaves the payload out; the claimed job carries it.
    EXPECT_EQ((*claimed)->payload, (Bytes{1, 2, 3}));
  }
}

TEST_P(StorageClaim, ExpiredCandidateIsCancelledWithItsDependents) {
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
  // (Redis cannot express it: see DROVEK_SQL_ONLY_STORAGE_SUITE.)
  if (!on_redis()) {
    testing::Fault refused = refusals().refuse_archiving_job(waiting_id);
    ASSERT_FALSE(storage_claim_next(backend(), {"expiry"}, now, std::nullopt, {}).ok());
    EXPECT_EQ(stats("expiry").pending + stats("other").pending, 3);
  }

  auto claimed = storage_claim_next(backend(), {"expiry"}, now, std::nullopt, {});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  EXPECT_EQ((*claimed)->id, edge_id);
  auto archived = storage_get_job(backend(), stale_id, std::nullopt);
  ASSERT_TRUE(archived.ok() && archived->has_value());
  EXPECT_EQ((*archived)->status, JobStatus::Cancelled);
  EXPECT_EQ((*archived)->error, "expired before execution");
  EXPECT_EQ((*archived)->completed_at, now);
  auto dependent = storage_get_job(backend(), waiting_id, std::nullopt);
  ASSERT_TRUE(dependent.ok() && dependent->has_value());
  EXPECT_EQ((*dependent)->status, JobStatus::Cancelled);
  EXPECT_EQ((*dependent)->error, "dependency cancelled: " + stale_id);
}

// Expired jobs among the first candidates of a batch neither count nor stop
// it: the jobs after them are claimed, in order, and the expired archived.
TEST_P(StorageClaim, ABatchClaimsPastExpiredCandidatesInOrder) {
  const std::int64_t now = now_ms();
  std::vector<std::string> ids;
  for (std::int32_t priority : {9, 8, 7, 6, 5}) {
    NewJob job = new_job("mixed", priority);
    if (priority == 8 || priority == 6) job.expires_at = now - 1;
    ids.push_back(store(job));
  }
  auto claimed = storage_claim_batch(backend(), {"mixed"}, now, std::nullopt, 3, {});
  ASSERT_TRUE(claimed.ok());
  std::vector<std::string> got;
  for (const Job& job : *claimed) got.push_back(job.id);
  EXPECT_EQ(got, (std::vector<std::string>{ids[0], ids[2], ids[4]}));
  for (std::size_t expired : {1, 3}) {
    auto job = storage_get_job(backend(), ids[expired], std::nullopt);
    ASSERT_TRUE(job.ok() && job->has_value());
    EXPECT_EQ((*job)->status, JobStatus::Cancelled);
  }
}

// 150 blocked jobs ahead of a due one: more than a claim window.
TEST_P(StorageClaim, BlockedCandidatesDoNotStarveTheQueue) {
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
    auto one = storage_claim_next(backend(), {queue}, 10'000, std::nullopt, {{queue, lifo}});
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
  auto batch = storage_claim_batch(backend(), {queue}, 10'000, std::nullopt, 2, {});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, a);
  EXPECT_EQ((*batch)[1].id, b);
}

TEST_P(StorageClaim, AClaimWithAnOwnerRecordsTheExecutionClaimsInItsTransaction) {
  for (const std::uint64_t batch : {0u, 3u}) {
    SCOPED_TRACE(batch);
    open_fresh_store();
    const std::string a = store(new_job("q"));
    const std::string b = store(new_job("q"));
    const auto claim = [&]() -> Result<std::vector<Job>> {
      if (batch == 0) {
        DROVEK_TRY_ASSIGN(auto one, storage_claim_next(backend(), {"q"}, now_ms(), std::nullopt, {}, claim_by("w1")));
        return one ? std::vector<Job>{*one} : std::vector<Job>{};
      }
      return storage_claim_batch(backend(), {"q"}, now_ms(), std::nullopt, batch, {}, claim_by("w1"));
    };
    if (!on_redis()) {
      // A claim that cannot be recorded undoes the claim of its job (which
      // Redis cannot express: see DROVEK_SQL_ONLY_STORAGE_SUITE).
      const testing::Fault refused = refusals().refuse_writing(testing::Records::ExecutionClaims);
      EXPECT_FALSE(claim().ok());
    }
    EXPECT_EQ(stats("q").pending, 2);
    EXPECT_EQ(stats("q").running, 0);

    auto claimed = claim();
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    std::vector<std::string> owners;
    for (const testing::ClaimRow& row : probe().claims()) owners.push_back(row.job_id + "=" + row.worker_id);
    std::sort(owners.begin(), owners.end());
    std::vector<std::string> expected{a + "=w1"};
    if (batch > 0) expected.push_back(b + "=w1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(owners, expected);
  }
}

TEST_P(StorageClaim, NamespaceScopesTheClaim) {
  NewJob scoped = new_job("ns");
  scoped.namespace_ = "a";
  const std::string in_a = store(scoped);
  const std::string unscoped = store(new_job("ns"));
  auto other = storage_claim_next(backend(), {"ns"}, now_ms(), std::string("b"), {});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto mine = storage_claim_next(backend(), {"ns"}, now_ms(), std::string("a"), {});
  ASSERT_TRUE(mine.ok() && mine->has_value());
  EXPECT_EQ((*mine)->id, in_a);
  // Without a namespace, a claim serves only the jobs that have none: a
  // namespace separates tenants.
  store(scoped);
  auto all = storage_claim_batch(backend(), {"ns"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, unscoped);
}

TEST_P(StorageClaim, AJobSetAsideFailsWhatWaitsOnItAsADeadLetterDoes) {
  const std::string bad = store(new_job("q"));
  NewJob waits = new_job("q");
  waits.depends_on = {bad};
  const std::string child = store(waits);
  NewJob waits_on_child = new_job("q");
  waits_on_child.depends_on = {child};
  const std::string grandchild = store(waits_on_child);
  if (!probe().spoil_record(bad)) GTEST_SKIP() << "the store's column types hold no unreadable job";

  const auto claimed = storage_claim_next(backend(), {"q"}, now_ms(), std::nullopt, {}, claim_by("w1"));
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  EXPECT_FALSE(claimed->has_value());

  EXPECT_FALSE(is_live(bad));
  const auto entries = probe().dead_letters();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].original_job_id, bad);
  EXPECT_EQ(entries[0].queue, "q");
  EXPECT_EQ(entries[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(entries[0].error.value_or("").rfind("set aside by a claim: ", 0), 0u) << entries[0].error.value_or("");
  // The job ends Dead beside its dead letter: the counts take it as the
  // dead letters list it.
  const Job dead = get(bad);
  EXPECT_EQ(dead.status, JobStatus::Dead);
  EXPECT_EQ(dead.error, entries[0].error);
  const auto counted = storage_stats(backend(), std::nullopt);
  ASSERT_TRUE(counted.ok()) << counted.error().to_string();
  EXPECT_EQ(counted->dead, static_cast<std::int64_t>(entries.size()));
  EXPECT_EQ(stats("q").dead, static_cast<std::int64_t>(entries.size()));
  for (const std::string& id : {child, grandchild}) {
    const Job cancelled = get(id);
    EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
    EXPECT_EQ(cancelled.error, "dependency failed: " + bad);
  }
}

DROVEK_STORAGE_SUITE(StorageClaim);

// What a claim whose write is refused leaves, on the SQL stores, which can
// refuse one.
class StorageClaimUndo : public StorageClaim {};

// A batch over several queues commits queue by queue; when a later queue
// fails, the jobs already taken are Running and must reach the caller.
TEST_P(StorageClaimUndo, ABatchKeepsWhatItClaimedWhenALaterQueueFails) {
  const std::string first = store(new_job("good"));
  const std::string second = store(new_job("good"));
  store(new_job("bad"));
  const testing::Fault refusal = refusals().refuse_changing_jobs_in_queue("bad");
  auto batch = storage_claim_batch(backend(), {"good", "bad"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(batch.ok()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, first);
  EXPECT_EQ((*batch)[1].id, second);
  EXPECT_EQ(stats("good").running, 2);

  // With nothing claimed before it, the failure is the answer.
  auto refused = storage_claim_batch(backend(), {"bad"}, now_ms(), std::nullopt, 5, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("refused"), std::string::npos);
}

DROVEK_SQL_ONLY_STORAGE_SUITE(StorageClaimUndo);

}  // namespace
}  // namespace drovek
