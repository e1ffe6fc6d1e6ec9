// The PostgreSQL change watch: each schema's channel, which transactions
// announce a claimable job (only committed ones, only when a job is
// claimable at once), and a listening session that the server ends being
// replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/storage/postgres/change_channel.hpp"
#include "core/time.hpp"
#include "support/change_watch.hpp"
#include "support/backends.hpp"
#include "support/postgres_store.hpp"

namespace drovek {
namespace {

using testing::new_job;

using testing::changed;
using testing::kHeard;
using testing::kSilence;

class PostgresChangeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::PostgresTestStore::open();
    if (!opened.ok()) DROVEK_SERVER_UNAVAILABLE("PostgreSQL");
    store_ = std::move(*opened);
    auto watch = storage_watch_changes(backend());
    ASSERT_TRUE(watch.ok()) << watch.error().to_string();
    watch_ = std::move(*watch);
  }

  const StorageBackend& backend() const { return store_->backend(); }
  const testing::TestStore& test_store() const { return *store_; }
  ChangeWatch& watch() { return *watch_; }
  bool heard() { return changed(*watch_, kHeard); }
  bool silent() { return !changed(*watch_, kSilence); }

  Job enqueue(NewJob request) {
    auto job = storage_insert_job(backend(), std::move(request));
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : Job{};
  }

  Job claim() {
    auto claimed = storage_claim_next(backend(), {"default"}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(claimed.ok() && claimed->has_value());
    return claimed.ok() && claimed->has_value() ? **claimed : Job{};
  }

 private:
  std::unique_ptr<testing::TestStore> store_;
  std::unique_ptr<ChangeWatch> watch_;
};

TEST_F(PostgresChangeWatch, HearsOfEachCommittedTransactionThatMakesAJobClaimable) {
  EXPECT_TRUE(silent());

  // Another process's backend on the same schema.
  auto elsewhere = test_store().connect_again(1);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().to_string();
  NewJob keyed = new_job();
  keyed.unique_key = "only-one";
  ASSERT_TRUE(storage_insert_job(*elsewhere, keyed).ok());
  EXPECT_TRUE(heard());
  EXPECT_TRUE(silent());

  // A batch is one transaction and one notification.
  ASSERT_TRUE(storage_enqueue_batch(backend(), {new_job(), new_job(), new_job()}).ok());
  EXPECT_TRUE(heard());
  EXPECT_TRUE(silent());

  // A batch whose key is taken is rolled back, its notification with it.
  auto refused = storage_enqueue_batch(backend(), {new_job(), keyed});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(silent());

  // Due later, or waiting for its parent: nothing to claim yet.
  enqueue(new_job("default", 0, now_ms() + 3'600'000));
  EXPECT_TRUE(silent());
  for (int taken = 0; taken < 3; ++taken) static_cast<void>(claim());
  const Job parent = claim();
  NewJob child_request = new_job();
  child_request.depends_on = {parent.id};
  const Job child = enqueue(std::move(child_request));
  EXPECT_TRUE(silent());

  // The parent completing releases the child; a completion that releases
  // nobody is not announced.
  ASSERT_TRUE(storage_complete_jobs(backend(), {{parent.id, "task", std::nullopt, 0}}, std::nullopt).ok());
  EXPECT_TRUE(heard());
  EXPECT_TRUE(silent());
  EXPECT_EQ(claim().id, child.id);
  ASSERT_TRUE(storage_complete_jobs(backend(), {{child.id, "task", std::nullopt, 0}}, std::nullopt).ok());
  EXPECT_TRUE(silent());

  // A retry is announced when it is due at once, not when it waits.
  const Job retried = enqueue(new_job());
  EXPECT_TRUE(heard());
  const struct {
    std::int64_t delay_ms;
    bool announced;
  } retries[] = {{0, true}, {3'600'000, false}};
  for (const auto& retry : retries) {
    SCOPED_TRACE(retry.delay_ms);
    ASSERT_EQ(claim().id, retried.id);
    auto failed = storage_fail_attempt(backend(), {retried.id, "task", "boom", 0, 0},
                                       RetryAt{now_ms() + retry.delay_ms}, std::nullopt);
    ASSERT_TRUE(failed.ok() && failed->retried);
    EXPECT_EQ(changed(watch(), retry.announced ? kHeard : kSilence), retry.announced);
  }
}

TEST(PostgresChangeChannel, NamesEachSchemaItsOwnChannelWithinAnIdentifiersLength) {
  const std::string longest_kept(48, 's');  // with the prefix, 63 bytes
  const std::string long_a = std::string(60, 'q') + "_a";
  const std::string long_b = std::string(60, 'q') + "_b";
  const struct {
    std::string schema;
    std::string channel;  // empty: cut, checked by its length alone
  } cases[] = {
      {"queue_2", "drovek_changes_queue_2"},
      {longest_kept, "drovek_changes_" + longest_kept},
      {longest_kept + "t", ""},
      {long_a, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const std::string channel = postgres::change_channel(c.schema);
    if (!c.channel.empty()) {
      EXPECT_EQ(channel, c.channel);
    } else {
      EXPECT_EQ(channel.size(), 63u);
      EXPECT_EQ(channel.rfind("drovek_changes_", 0), 0u);
    }
  }
  // Two long names sharing their start still get channels of their own.
  EXPECT_NE(postgres::change_channel(long_a), postgres::change_channel(long_b));
}

TEST_F(PostgresChangeWatch, ListensAgainAfterTheServerEndsItsSession) {
  const std::string channel = postgres::change_channel(std::get<PostgresBackend>(backend()).schema);
  auto admin = postgres::Connection::connect(testing::postgres_url());
  ASSERT_TRUE(admin.ok()) << admin.error().to_string();
  // The listening session is named after its channel; nothing else is.
  const SqlStatement end_session{
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {SqlValue{channel}}};
  const auto ended = admin->query_all<bool>(end_session, [](const sql::Row& row) { return row.flag(0); });
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  ASSERT_EQ(*ended, std::vector<bool>{true});

  // The loss is seen at the next wait, which listens again and answers a
  // change: what was announced meanwhile reached nobody.
  EXPECT_TRUE(heard());
  EXPECT_TRUE(silent());
  enqueue(new_job());
  EXPECT_TRUE(heard());
}

}  // namespace
}  // namespace drovek
