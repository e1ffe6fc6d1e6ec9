/*
 * Exercises how jobs enter the store: singly, in batches and under a unique key, together with the
 * checks that can refuse them. Tests build a request, store it, and compare what the call returned
 * with what the queue statistics or the probe find, because a refused call must leave nothing
 * behind. Some first drive a job to completion, failure or cancellation, since the answer to a
 * later insert depends on the state that its dependency or key holder has reached.
 */
#include <gtest/gtest.h>

#include "core/storage/dispatch/outcomes.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::new_job;

class StorageStore : public testing::StorageTest {};

TEST_P(StorageStore, DependencyValidation) {
  NewJob in_ns = new_job("deps");
  in_ns.namespace_ = "a";
  const Job pending = store(in_ns);
  const Job no_ns = store(new_job("elsewhere"));
  NewJob in_b = new_job("elsewhere");
  in_b.namespace_ = "b";
  const Job other_ns = store(in_b);
  const Job dead = store(new_job("dead"));
  // The status is forced so that the job is dead while still in the live table, unlike the failed
  // job further down, which the cases expect in the archive.
  probe().force_status(dead.id, JobStatus::Dead);
  const Job cancelled = store(new_job("cancelled"));
  ASSERT_TRUE(*storage_cancel_job(backend(), cancelled.id, std::nullopt));
  NewJob completing = new_job("completing");
  completing.namespace_ = "a";
  const Job archived_complete = store(completing);
  claim("completing", "a");
  ASSERT_TRUE(storage_complete_jobs(backend(), {{archived_complete.id, "task", std::nullopt, 1}}, "a").ok());
  NewJob failing = new_job("failing");
  failing.namespace_ = "a";
  const Job archived_dead = store(failing);
  ASSERT_TRUE(storage_fail_job(backend(), archived_dead, "boom", std::nullopt).ok());

  struct Case {
    const char* what;
    std::string dependency;
    bool valid;
  };
  // A dependency must share the dependent's namespace "a" and must not be dead or cancelled.
  // Completion does not disqualify it: the archived complete job is accepted, the archived dead
  // one is not.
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
    // Counted anew for each case because accepted requests add a job; a refusal must leave this
    // number unchanged.
    const std::size_t before = probe().jobs(JobPlace::Live).size();
    NewJob request = new_job("dependent");
    request.namespace_ = "a";
    request.depends_on = {c.dependency};
    auto stored = storage_insert_job(backend(), request);
    EXPECT_EQ(stored.ok(), c.valid);
    if (stored.ok()) {
      EXPECT_TRUE(stored->has_deps);
      EXPECT_EQ(*storage_get_dependencies(backend(), stored->id, std::nullopt),
                std::vector<std::string>{c.dependency});
    } else {
      EXPECT_EQ(stored.error().to_string(), "dependency not found: dependency not found or already dead/cancelled");
      EXPECT_EQ(probe().jobs(JobPlace::Live).size(), before);
    }
  }
}

TEST_P(StorageStore, ABatchIsStoredWholeOrNotAtAll) {
  std::vector<NewJob> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(new_job("batch"));
  auto stored = storage_enqueue_batch(backend(), batch);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 120u);
  EXPECT_EQ(stats("batch").pending, 120);

  // The last job of the third chunk clashes with a held unique key.
  NewJob holder = new_job("held");
  holder.unique_key = "key";
  const Job held = store(holder);
  std::vector<NewJob> bad(120, new_job("bad"));
  // Index 119 is the last of 120, so 119 storable jobs come before the clash and would remain if
  // the batch were written piecemeal.
  bad[119].unique_key = "key";
  auto refused = storage_enqueue_batch(backend(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "unique key 'key' is held by job " + held.id + "; nothing of the batch was stored");
  EXPECT_EQ(stats("bad").pending, 0);

  // Two jobs of the batch share a key that no job holds.
  std::vector<NewJob> twice(3, new_job("twice"));
  twice[0].unique_key = "shared";
  // The two jobs are not neighbours and the key is free in the store, so the clash lies within the
  // batch alone. The message therefore names no holder, unlike the one above.
  twice[2].unique_key = "shared";
  auto doubled = storage_enqueue_batch(backend(), twice);
  ASSERT_FALSE(doubled.ok());
  EXPECT_EQ(doubled.error().to_string(),
            "unique key 'shared' is given to more than one job of the batch; nothing of the batch was stored");
  EXPECT_EQ(stats("twice").pending, 0);
}

TEST_P(StorageStore, UniqueKeyReturnsTheActiveHolderOfAnyNamespace) {
  NewJob first = new_job("u");
  first.unique_key = "k";
  first.namespace_ = "a";
  auto held = storage_enqueue_unique(backend(), first);
  ASSERT_TRUE(held.ok());
  NewJob second = new_job("u");
  second.unique_key = "k";
  auto again = storage_enqueue_unique(backend(), second);
  ASSERT_TRUE(again.ok());
  // The second request has no namespace while the holder is in "a", yet the holder is returned: a
  // unique key is matched across namespaces.
  EXPECT_EQ(again->id, held->id);
  EXPECT_EQ(probe().jobs(JobPlace::Live).size(), 1u);

  auto both = storage_enqueue_unique_batch(backend(), {second, second});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)[0].id, held->id);
  EXPECT_EQ((*both)[1].id, held->id);

  // Completing the holder frees its key, so the same request then creates a job with a new id.
  claim("u", "a");
  ASSERT_TRUE(storage_complete_jobs(backend(), {{held->id, "task", std::nullopt, 1}}, std::nullopt).ok());
  auto fresh = storage_enqueue_unique(backend(), second);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->id, held->id);
}

TEST_P(StorageStore, ALiveHolderAnswersForAUniqueJobWhoseDependencyIsRefused) {
  NewJob first = new_job("u");
  first.unique_key = "held";
  const Job held = store(first);
  const Job dead = store(new_job("dead"));
  probe().force_status(dead.id, JobStatus::Dead);
  for (const std::string& dependency : {std::string("00000000-0000-7000-8000-000000000000"), dead.id}) {
    SCOPED_TRACE(dependency);
    NewJob request = new_job("u");
    request.depends_on = {dependency};
    // The key has a live holder, so the call answers with it even though the dependency is missing
    // or dead; the dependency is judged once a new job would have to be stored.
    request.unique_key = "held";
    auto again = storage_enqueue_unique(backend(), request);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->id, held.id);
    auto batch = storage_enqueue_unique_batch(backend(), {request});
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    EXPECT_EQ(batch->at(0).id, held.id);

    // Without a live holder the dependency decides, and nothing is stored.
    request.unique_key = "free";
    auto refused = storage_enqueue_unique(backend(), request);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "dependency not found: dependency not found or already dead/cancelled");
    auto refused_batch = storage_enqueue_unique_batch(backend(), {request});
    ASSERT_FALSE(refused_batch.ok());
    EXPECT_EQ(refused_batch.error().kind(), ErrorKind::DependencyNotFound);
  }
  EXPECT_EQ(stats("u").pending, 1);
}

TEST_P(StorageStore, DeliveryOriginIsCopiedFromTheNotes) {
  using Origin = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::optional<std::string> notes;
    Origin origin;
  };
  // Both notes fields must be strings for an origin to exist. A topic with a missing or numeric
  // subscription gives neither half, and text that is not JSON gives an empty origin too.
  const std::vector<Case> cases{
      {R"({"topic":"t","subscription":"s"})", {"t", "s"}},
      {R"({"topic":"t"})", {}},
      {R"({"topic":"t","subscription":5})", {}},
      {"not json", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    NewJob request = new_job("origin");
    request.notes = c.notes;
    const Job job = store(request);
    EXPECT_EQ(probe().delivery_origin(job.id), c.origin) << c.notes.value_or("(none)");
  }
}

TEST_P(StorageStore, AUniqueBatchStoresTheFirstOfTwoInputsSharingAKey) {
  NewJob request = new_job("ub");
  request.unique_key = "fresh";
  auto both = storage_enqueue_unique_batch(backend(), {request, request});
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  // The result has one entry per input, so the repeated request gets the id of the job its twin
  // created, while the queue gains a single job.
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, (*both)[1].id);
  EXPECT_EQ(stats("ub").pending, 1);
}

DROVEK_STORAGE_SUITE(StorageStore);

}  // namespace
}  // namespace drovek
