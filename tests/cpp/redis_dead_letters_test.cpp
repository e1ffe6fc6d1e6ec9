// What the dead-letter store does on Redis beyond what every backend
// shares: its record's two forms, retries that race, the subscription
// backlog its removals keep in step, and index members whose records are
// gone or unreadable.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>
#include <thread>

#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_claim;
using testing::redis_raw;
using testing::redis_stored;

DeadJobEntry entry_of(const std::string& id, std::int64_t failed_at, const std::string& task = "t") {
  return DeadJobEntry{id,      "job-" + id, "q",  task, Bytes{1, 2}, "boom",       3, failed_at,
                      "{\"k\":1}", R"({"topic":"tp","subscription":"s"})", 7, 5, 1234, std::nullopt,
                      std::nullopt, 0};
}

void put(const RedisBackend& backend, const DeadJobEntry& entry) {
  redis_raw(backend, {"SET", redis_key(backend, {"dlq", entry.id}), redis::encode_dead_job_entry(entry)});
  redis_raw(backend, {"ZADD", redis_key(backend, {"dlq", "all"}), std::to_string(entry.failed_at), entry.id});
  redis_raw(backend, {"SADD", redis_key(backend, {"sub", "dead", "tp", "s"}), entry.original_job_id});
}

// Whether a removal succeeded having taken exactly the one entry.
template <class T>
bool took_one(const Result<T>& removed) {
  EXPECT_TRUE(removed.ok()) << removed.error().to_string();
  return removed.ok() && *removed == T{1};
}

std::int64_t count(const RedisBackend& backend, const redis::Command& command) {
  return redis_raw(backend, command).integer;
}

TEST(RedisDeadLetters, EntriesReadInEitherFormAndRefuseWithTheReadersReason) {
  const DeadJobEntry entry = entry_of("e", 42);
  auto back = redis::decode_dead_job_entry(redis::encode_dead_job_entry(entry));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, entry);
  const std::string head = R"("id":"e","original_job_id":"o","queue":"q","task_name":"t","payload":[1],)"
                           R"("error":null,"retry_count":0,"failed_at":5,"metadata":null,"notes":null,)"
                           R"("priority":0,"max_retries":0,"timeout_ms":1,"result_ttl_ms":null,"namespace":"n")";
  // Unknown members are skipped, a missing retry count reads 0, and the
  // array form may leave the retry count off.
  for (const std::string& text : std::vector<std::string>{"{" + head + R"(,"extra":{"a":[1]}})", "{" + head + "}",
                                 std::string(R"(["e","o","q","t",[1],null,0,5,null,null,0,0,1,null,"n"])")}) {
    auto read = redis::decode_dead_job_entry(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().to_string();
    EXPECT_EQ(read->dlq_retry_count, 0);
    EXPECT_EQ(read->namespace_, "n");
    EXPECT_EQ(read->failed_at, 5);
  }
  const struct {
    std::string text;
    const char* reason;
  } refused[] = {
      {R"({"id":"e","original_job_id":"o","task_name":"t","payload":[],"retry_count":0,"failed_at":1,)"
       R"("priority":0,"max_retries":0,"timeout_ms":1})",
       "missing field `queue`"},
      {R"({"queue":"a","queue":"b"})", "duplicate field `queue`"},
      {R"(["e","o","q","t",[1],null,0,5,null,null,0,0,1,null])", "expected struct DeadJobEntry with 16 elements"},
      {R"(["e","o","q","t",[256],null,0,5,null,null,0,0,1,null,"n"])", "json error"},
      {"7", "expected struct DeadJobEntry"},
      {"{" + head + "} x", "trailing characters"},
  };
  for (const auto& c : refused) {
    auto read = redis::decode_dead_job_entry(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    EXPECT_NE(read.error().to_string().find(c.reason), std::string::npos) << read.error().to_string();
  }
}

TEST(RedisDeadLetters, RacingRetriesOfOneEntryQueueOneJob) {
  DROVEK_OPEN_REDIS(backend);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "e" + std::to_string(round);
    put(backend, entry_of(id, 10));
    std::atomic<bool> go{false};
    Result<std::string> answers[2] = {CoreError::storage("unset"), CoreError::storage("unset")};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        while (!go) std::this_thread::yield();
        answers[i] = storage_retry_dead(StorageBackend{backend}, id, std::nullopt);
      });
    }
    go = true;
    for (auto& racer : racers) racer.join();
    const int won = answers[0].ok() + answers[1].ok();
    ASSERT_EQ(won, 1) << round;
    const Result<std::string>& lost = answers[0].ok() ? answers[1] : answers[0];
    EXPECT_EQ(lost.error().to_string(), "job not found: " + id);
  }
  EXPECT_EQ(count(backend, {"ZCARD", redis_key(backend, {"jobs", "all"})}), kRounds);
  EXPECT_EQ(count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 0);
}

TEST(RedisDeadLetters, EveryRemovalTakesTheJobOutOfItsDeadBacklog) {
  const struct {
    const char* name;
    std::function<bool(const StorageBackend&)> remove;
  } removals[] = {
      {"delete", [](const StorageBackend& b) { return took_one(storage_delete_dead(b, "e", std::nullopt)); }},
      {"retry", [](const StorageBackend& b) { return storage_retry_dead(b, "e", std::nullopt).ok(); }},
      {"purge by age", [](const StorageBackend& b) { return took_one(storage_purge_dead(b, 11)); }},
      {"purge by task", [](const StorageBackend& b) { return took_one(storage_purge_dead_by_task(b, "t")); }},
      {"retention", [](const StorageBackend& b) { return took_one(storage_purge_dead_with_ttl(b, 11)); }},
  };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.name);
    DROVEK_OPEN_REDIS(backend);
    put(backend, entry_of("e", 10));
    put(backend, entry_of("other", 20, "u"));
    ASSERT_TRUE(removal.remove(StorageBackend{backend}));
    const std::string backlog = redis_key(backend, {"sub", "dead", "tp", "s"});
    EXPECT_EQ(count(backend, {"SISMEMBER", backlog, "job-e"}), 0);
    EXPECT_EQ(count(backend, {"SISMEMBER", backlog, "job-other"}), 1);
    EXPECT_EQ(count(backend, {"EXISTS", redis_key(backend, {"dlq", "e"})}), 0);
    EXPECT_EQ(count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 1);
  }
}

// The failure path writes the entries these operations read: a dead
// delivery retried comes back as a pending delivery, and dying again its
// entry counts the retry, which the automatic retry's ceiling reads.
TEST(RedisDeadLetters, ARetriedDeliveryCarriesItsRetryCountIntoItsNextEntry) {
  DROVEK_OPEN_REDIS(backend);
  const StorageBackend store{backend};
  const auto backlog = [&](const char* kind) { return redis_key(backend, {"sub", kind, "orders", "mail"}); };
  NewJob request = testing::redis_new_job();
  request.notes = R"({"topic":"orders","subscription":"mail"})";
  request.metadata = R"({"b":1,"Z":2})";
  const auto bury = [&](const std::string& expected) -> DeadJobEntry {
    const std::optional<Job> claimed = redis_claim(backend);
    EXPECT_TRUE(claimed && claimed->id == expected);
    EXPECT_TRUE(redis_fail_attempt(backend, {expected, "task", "boom", 0, 0}, DeadLetterMove{}, std::nullopt).ok());
    auto listed = storage_dead_letters(store, 10, 0, std::nullopt);
    EXPECT_TRUE(listed.ok() && listed->size() == 1u);
    return listed.ok() && listed->size() == 1u ? listed->front() : DeadJobEntry{};
  };
  const Job first = testing::redis_store(backend, request);
  const DeadJobEntry entry = bury(first.id);
  EXPECT_EQ(entry.original_job_id, first.id);
  EXPECT_EQ(entry.dlq_retry_count, 0);
  EXPECT_EQ(count(backend, {"SISMEMBER", backlog("dead"), first.id}), 1);

  auto retried = storage_retry_dead(store, entry.id, std::nullopt);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  const Job again = redis_stored(backend, *retried);
  EXPECT_EQ(again.metadata, R"({"Z":2,"__dlq_retry_count":1,"b":1})");
  EXPECT_EQ(again.payload, first.payload);
  EXPECT_EQ(count(backend, {"SISMEMBER", backlog("dead"), first.id}), 0);
  EXPECT_FALSE(redis_raw(backend, {"ZSCORE", backlog("pending"), again.id}).text.empty());

  const DeadJobEntry next = bury(again.id);
  EXPECT_EQ(next.dlq_retry_count, 1);
  for (const std::int32_t ceiling : {1, 2}) {
    auto candidates = storage_list_dead_for_auto_retry(store, next.failed_at, ceiling, std::nullopt, {"q"}, 50);
    ASSERT_TRUE(candidates.ok()) << candidates.error().to_string();
    EXPECT_EQ(candidates->size(), ceiling == 1 ? 0u : 1u) << ceiling;
  }
}

TEST(RedisDeadLetters, ARetryWhoseJobCannotBeStoredLeavesTheEntryAsItWas) {
  DROVEK_OPEN_REDIS(backend);
  const DeadJobEntry entry = entry_of("e", 10);
  put(backend, entry);
  // A pending set of the wrong type makes the job's store fail.
  redis_raw(backend, {"SET", redis_key(backend, {"queue", "q", "pending"}), "not a set"});
  auto retried = storage_retry_dead(StorageBackend{backend}, "e", std::nullopt);
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().kind(), ErrorKind::Redis);
  EXPECT_EQ(redis_raw(backend, {"GET", redis_key(backend, {"dlq", "e"})}).text, redis::encode_dead_job_entry(entry));
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", redis_key(backend, {"dlq", "all"}), "e"}).text, "10");
  EXPECT_EQ(count(backend, {"SISMEMBER", redis_key(backend, {"sub", "dead", "tp", "s"}), "job-e"}), 1);
}

// An entry beside a job of its id, as a version that stored a retry's job
// and removed the entry in two steps could leave them: a later retry takes
// the entry away and starts nothing over.
TEST(RedisDeadLetters, AnEntryWhoseJobIsStoredAlreadyGoesAndTheJobRunsOn) {
  DROVEK_OPEN_REDIS(backend);
  put(backend, entry_of("e", 10));
  NewJob request = testing::redis_new_job();
  request.id = "e";
  testing::redis_store(backend, request);
  const std::optional<Job> claimed = redis_claim(backend);
  ASSERT_TRUE(claimed && claimed->id == "e");
  auto retried = storage_retry_dead(StorageBackend{backend}, "e", std::nullopt);
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().to_string(), "job not found: e");
  EXPECT_EQ(count(backend, {"EXISTS", redis_key(backend, {"dlq", "e"})}), 0);
  EXPECT_EQ(count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 0);
  EXPECT_EQ(redis_stored(backend, "e").status, JobStatus::Running);
}

TEST(RedisDeadLetters, GoneAndUnreadableRecordsBehindTheIndex) {
  DROVEK_OPEN_REDIS(backend);
  const StorageBackend store{backend};
  put(backend, entry_of("a", 10));
  put(backend, entry_of("c", 30));
  // "b" is indexed but its record is gone.
  redis_raw(backend, {"ZADD", redis_key(backend, {"dlq", "all"}), "20", "b"});
  auto page = storage_dead_letters(store, 2, 0, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  ASSERT_EQ(page->size(), 1u);  // short: the gone record is not made up for
  EXPECT_EQ(page->front().id, "c");
  // A cursor page reads past it: a short page would end the caller's paging.
  auto after = storage_dead_letters_after(store, 2, std::nullopt, std::nullopt);
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].id, "c");
  EXPECT_EQ((*after)[1].id, "a");

  // A record that does not read fails what must read it, and a purge by
  // task then removes nothing, not even its own task's entries.
  redis_raw(backend, {"SET", redis_key(backend, {"dlq", "bad"}), "{\"id\":1}"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"dlq", "all"}), "5", "bad"});
  auto listed = storage_dead_letters(store, 10, 0, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), ErrorKind::Json);
  auto by_task = storage_purge_dead_by_task(store, "t");
  ASSERT_FALSE(by_task.ok());
  EXPECT_EQ(by_task.error().kind(), ErrorKind::Json);
  EXPECT_EQ(count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 4);
  // The automatic retry passes over it.
  auto candidates = storage_list_dead_for_auto_retry(store, 100, 5, std::nullopt, {"q"}, 50);
  ASSERT_TRUE(candidates.ok()) << candidates.error().to_string();
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].id, "a");
  EXPECT_TRUE((*candidates)[0].payload.empty());

  // The purge by age takes all four members, the gone and the bad too.
  auto purged = storage_purge_dead(store, 100);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 4u);
  EXPECT_EQ(count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 0);
  EXPECT_EQ(count(backend, {"EXISTS", redis_key(backend, {"dlq", "bad"})}), 0);
}

}  // namespace
}  // namespace drovek
