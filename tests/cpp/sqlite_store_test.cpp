/*
 * Tests how new jobs enter the SQLite store: one at a time, in a batch, and under a unique key.
 * The tests store jobs through these calls, bring some to an end by claiming and completing,
 * failing or cancelling them, and then count or read rows to see what was kept. Two rules recur: a
 * refused request leaves no row behind, and a unique key belongs to one active job at a time.
 */
#include <gtest/gtest.h>

#include "core/storage/sqlite/jobs_cancel.hpp"
#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_finish.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

class SqliteStoreTest : public SqliteBackendTest {
 protected:
  Job store(NewJob request) {
    auto job = sqlite_store_job(backend_, std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }
  // Claims one job of the queue and returns it, or an empty Job after a recorded failure. The jobs
  // run this way are alone in their queue, so the claim cannot pick another.
  Job run_one(const std::string& queue) {
    auto claimed = sqlite_claim_next(backend_, {queue}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(claimed.ok() && claimed->has_value());
    return claimed.ok() && claimed->has_value() ? **claimed : Job{};
  }
};

TEST_F(SqliteStoreTest, DependencyValidation) {
  NewJob in_ns = new_job("deps");
  in_ns.namespace_ = "a";
  const Job pending = store(in_ns);
  const Job no_ns = store(new_job("elsewhere"));
  NewJob in_b = new_job("elsewhere");
  in_b.namespace_ = "b";
  const Job other_ns = store(in_b);
  const Job dead = store(new_job("dead"));
  // Setting the status directly leaves the row in jobs, which gives a dead job that was not
  // archived.
  exec("UPDATE jobs SET status = 4 WHERE id = '" + dead.id + "'");
  const Job cancelled = store(new_job("cancelled"));
  ASSERT_TRUE(*sqlite_cancel_job(backend_, cancelled.id, std::nullopt));
  NewJob completing = new_job("completing");
  completing.namespace_ = "a";
  const Job archived_complete = store(completing);
  run_one("completing");
  ASSERT_TRUE(sqlite_mark_job_complete(backend_, archived_complete.id, std::nullopt, "a").ok());
  NewJob failing = new_job("failing");
  failing.namespace_ = "a";
  const Job archived_dead = store(failing);
  ASSERT_TRUE(sqlite_fail_job(backend_, archived_dead, "boom", std::nullopt).ok());

  struct Case {
    const char* what;
    std::string dependency;
    bool valid;
  };
  const Case cases[] = {
      {"pending in the same namespace", pending.id, true},
      {"missing", "00000000-0000-7000-8000-000000000000", false},
      {"dead in the live table", dead.id, false},
      {"cancelled and archived", cancelled.id, false},
      {"live without a namespace", no_ns.id, false},
      {"live in another namespace", other_ns.id, false},
      {"archived complete", archived_complete.id, true},
      {"archived dead", archived_dead.id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Accepted cases add a dependent to the table, so the count is taken afresh for each case.
    const std::int64_t before = scalar("SELECT COUNT(*) FROM jobs");
    NewJob request = new_job("dependent");
    // The dependent lives in namespace a, so a dependency without a namespace is as foreign to it
    // as one in b.
    request.namespace_ = "a";
    request.depends_on = {c.dependency};
    auto stored = sqlite_store_job(backend_, request);
    EXPECT_EQ(stored.ok(), c.valid);
    if (stored.ok()) {
      EXPECT_TRUE(stored->has_deps);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_dependencies WHERE job_id = '" + stored->id + "'"), 1);
    } else {
      EXPECT_EQ(stored.error().to_string(), "dependency not found: dependency not found or already dead/cancelled");
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), before);
    }
  }
}

TEST_F(SqliteStoreTest, ABatchIsStoredWholeOrNotAtAll) {
  std::vector<NewJob> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(new_job("batch"));
  auto stored = sqlite_enqueue_batch(backend_, batch);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 120u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'batch'"), 120);

  // The last job of the third chunk clashes with a held unique key.
  NewJob holder = new_job("held");
  holder.unique_key = "key";
  store(holder);
  // The 119 jobs before the clash are valid and come first, so finding none of them afterwards
  // shows that the whole batch was undone.
  std::vector<NewJob> bad(120, new_job("bad"));
  bad[119].unique_key = "key";
  auto refused = sqlite_enqueue_batch(backend_, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Storage);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'bad'"), 0);
}

TEST_F(SqliteStoreTest, UniqueKeyReturnsTheActiveHolderOfAnyNamespace) {
  NewJob first = new_job("u");
  first.unique_key = "k";
  first.namespace_ = "a";
  auto held = sqlite_enqueue_unique(backend_, first);
  ASSERT_TRUE(held.ok());
  NewJob second = new_job("u");
  second.unique_key = "k";
  // second names no namespace and first is in a, yet the key counts as taken: the holder's id
  // comes back and no row is added.
  auto again = sqlite_enqueue_unique(backend_, second);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, held->id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 1);

  // Both inputs get the holder, so one job may appear twice in the answer.
  auto both = sqlite_enqueue_unique_batch(backend_, {second, second});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)[0].id, held->id);
  EXPECT_EQ((*both)[1].id, held->id);

  // The key is held while its job is active. Once the holder is complete, the same request makes a
  // new job.
  run_one("u");
  ASSERT_TRUE(sqlite_mark_job_complete(backend_, held->id, std::nullopt, std::nullopt).ok());
  auto fresh = sqlite_enqueue_unique(backend_, second);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->id, held->id);
}

TEST_F(SqliteStoreTest, DeliveryOriginIsCopiedFromTheNotes) {
  struct Case {
    std::optional<std::string> notes;
    std::string topic;  // "NULL" when not stored
    std::string subscription;
  };
  // Both fields must be strings. A missing subscription or the number 5 drops the topic as well,
  // and notes that are not JSON do not make the store fail.
  const std::vector<Case> cases{
      {R"({"topic":"t","subscription":"s"})", "t", "s"},
      {R"({"topic":"t"})", "NULL", "NULL"},
      {R"({"topic":"t","subscription":5})", "NULL", "NULL"},
      {"not json", "NULL", "NULL"},
      {std::nullopt, "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    NewJob request = new_job("origin");
    request.notes = c.notes;
    const Job job = store(request);
    auto connection = backend_.pool->checkout();
    ASSERT_TRUE(connection.ok());
    // coalesce turns SQL NULL into the word NULL, which lets one string comparison cover stored
    // and absent values.
    auto row = (*connection)->query_one<std::pair<std::string, std::string>>(
        SqlStatement{"SELECT coalesce(topic, 'NULL'), coalesce(subscription_name, 'NULL') FROM jobs WHERE id = ?",
                     {job.id}},
        [](const sqlite::Row& r) { return std::pair{r.text(0), r.text(1)}; });
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(**row, (std::pair{c.topic, c.subscription})) << c.notes.value_or("(none)");
  }
}

TEST_F(SqliteStoreTest, AUniqueBatchStoresTheFirstOfTwoInputsSharingAKey) {
  NewJob request = new_job("ub");
  request.unique_key = "fresh";
  // No job holds the key beforehand, so the second input has to be matched to the row stored for
  // the first within this very call.
  auto both = sqlite_enqueue_unique_batch(backend_, {request, request});
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, (*both)[1].id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE unique_key = 'fresh'"), 1);
}

}  // namespace
}  // namespace drovek
