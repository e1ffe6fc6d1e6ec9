// A job's bytes on Redis: the payload and the result sit under keys of
// their own beside a record that stays small whatever they weigh, every
// move and read of the job brings them along, records written with their
// bytes inline still read and move, and nothing that deletes a job or a
// dead letter leaves its bytes behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/archive_retention.hpp"
#include "core/storage/redis/archive_sweeps.hpp"
#include "core/storage/redis/archived_listings.hpp"
#include "core/storage/redis/dead_letter_admin.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/dead_letter_retention.hpp"
#include "core/storage/redis/dead_letter_store.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/time.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_claim;
using testing::redis_count;
using testing::redis_new_job;
using testing::redis_scan;
using testing::redis_store;
using testing::redis_stored;

// 3 MiB: written as a JSON array of numbers it would be some 11 MB.
constexpr std::size_t kBig = std::size_t{3} << 20;
// A record without its bytes: its settings and texts, far below this.
constexpr std::int64_t kSmallRecord = 2'048;

// Every byte value, NUL and 255 included, `size` of them.
Bytes blob(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 256);
  return bytes;
}

std::int64_t length(const RedisBackend& backend, const std::string& key) {
  return redis_count(backend, {"STRLEN", key});
}

// The payload and result keys of jobs and dead letters under the test's
// prefix.
std::size_t byte_keys(const RedisBackend& backend) {
  std::size_t count = 0;
  for (const std::string& key : redis_scan(backend, redis_key_pattern(backend, {}))) {
    if (key.ends_with(":payload") || key.ends_with(":result") || key.ends_with(":staged")) ++count;
  }
  return count;
}

// The job claimed from queue "q" dies by the worker's failure path.
void run_to_dead(const RedisBackend& backend, const std::string& id) {
  ASSERT_EQ(redis_claim(backend)->id, id);
  auto stored = redis_fail_attempt(backend, FailedAttempt{id, "task", "boom", 0, 1}, DeadLetterMove{}, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
}

std::string only_dead_letter(const RedisBackend& backend) {
  auto entries = redis_dead_letters(backend, 10, 0, std::nullopt);
  EXPECT_TRUE(entries.ok() && entries->size() == 1);
  return entries.ok() && entries->size() == 1 ? entries->front().id : std::string();
}

TEST(RedisJobBytes, BigBytesTravelWithTheirJobWhileItsRecordStaysSmall) {
  DROVEK_OPEN_REDIS(backend);
  NewJob request = redis_new_job();
  request.payload = blob(kBig, 1);
  const Job job = redis_store(backend, request);
  EXPECT_LT(length(backend, redis::job_key(backend, job.id)), kSmallRecord);
  EXPECT_EQ(length(backend, redis::payload_key(backend, job.id)), static_cast<std::int64_t>(kBig));
  EXPECT_EQ(redis_stored(backend, job.id).payload, request.payload);

  const auto claimed = redis_claim(backend);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->payload, request.payload);
  EXPECT_FALSE(claimed->result.has_value());

  const Bytes result = blob(kBig, 2);
  ASSERT_TRUE(redis_complete_jobs(backend, {{job.id, "task", result, 1}}, std::nullopt).ok());
  const Job done = redis_stored(backend, job.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.payload, request.payload);
  EXPECT_EQ(done.result, result);
  EXPECT_LT(length(backend, redis::archived_key(backend, job.id)), kSmallRecord);
  auto page = redis_list_archived(backend, 10, 0, std::nullopt);
  ASSERT_TRUE(page.ok() && page->size() == 1);
  EXPECT_TRUE(page->front().payload.empty());
  EXPECT_FALSE(page->front().result.has_value());

  // An empty result is a result, not none.
  const Job quiet = redis_store(backend, redis_new_job());
  ASSERT_EQ(redis_claim(backend)->id, quiet.id);
  ASSERT_TRUE(redis_complete_jobs(backend, {{quiet.id, "task", Bytes{}, 1}}, std::nullopt).ok());
  EXPECT_EQ(redis_stored(backend, quiet.id).result, Bytes{});

  // A dead letter keeps its own copy, small record beside it, and its
  // retry hands the bytes on to the new job.
  request.payload = blob(kBig, 3);
  const Job doomed = redis_store(backend, request);
  run_to_dead(backend, doomed.id);
  EXPECT_EQ(redis_stored(backend, doomed.id).payload, request.payload);
  const std::string entry = only_dead_letter(backend);
  EXPECT_LT(length(backend, redis::dead_letter_key(backend, entry)), kSmallRecord);
  auto retried = redis_retry_dead(backend, entry, std::nullopt);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_EQ(redis_stored(backend, *retried).payload, request.payload);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

TEST(RedisJobBytes, RecordsWithInlineBytesStillReadAndMove) {
  DROVEK_OPEN_REDIS(backend);
  // As stored before the byte keys: the whole Job JSON, bytes inline.
  const auto put_inline = [&](const std::string& id, const Bytes& payload) {
    Job job;
    job.id = id;
    job.queue = "q";
    job.task_name = "task";
    job.payload = payload;
    job.created_at = now_ms() - 1'000;
    job.scheduled_at = job.created_at;
    testing::put_active(backend, job);
    EXPECT_GT(length(backend, redis::job_key(backend, id)), static_cast<std::int64_t>(payload.size()));
  };
  const Bytes payload = blob(100'000, 4);
  put_inline("inline-done", payload);
  EXPECT_EQ(redis_stored(backend, "inline-done").payload, payload);
  const auto claimed = redis_claim(backend);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->id, "inline-done");
  EXPECT_EQ(claimed->payload, payload);
  ASSERT_TRUE(redis_complete_jobs(backend, {{"inline-done", "task", Bytes{9, 0, 9}, 1}}, std::nullopt).ok());
  const Job done = redis_stored(backend, "inline-done");
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.payload, payload);
  EXPECT_EQ(done.result, (Bytes{9, 0, 9}));

  put_inline("inline-dead", payload);
  run_to_dead(backend, "inline-dead");
  EXPECT_EQ(redis_stored(backend, "inline-dead").status, JobStatus::Dead);
  const std::string entry = only_dead_letter(backend);
  EXPECT_LT(length(backend, redis::dead_letter_key(backend, entry)), kSmallRecord);
  auto retried = redis_retry_dead(backend, entry, std::nullopt);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_EQ(redis_stored(backend, *retried).payload, payload);

  // An archived record with its result inline.
  const Job archived = testing::finished_job("inline-archived", JobStatus::Complete, 5'000);
  testing::put_archived(backend, archived);
  const Job read = redis_stored(backend, archived.id);
  EXPECT_EQ(read.payload, archived.payload);
  EXPECT_EQ(read.result, archived.result);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// The payloads reach the server before the script that decides whether
// their jobs are stored: a job left without a record leaves no bytes.
TEST(RedisJobBytes, AJobNotStoredLeavesNoBytes) {
  DROVEK_OPEN_REDIS(backend);
  NewJob request = redis_new_job();
  request.unique_key = "u";
  auto holder = redis_enqueue_unique(backend, request);
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  ASSERT_EQ(byte_keys(backend), 1u);

  // Refused outright: a plain store whose unique key is held, alone or
  // in a batch.
  EXPECT_FALSE(redis_insert_job(backend, request).ok());
  EXPECT_FALSE(redis_enqueue_batch(backend, {redis_new_job(), request}).ok());
  // Answered by the holder: a unique enqueue of a held key.
  auto again = redis_enqueue_unique(backend, request);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->id, holder->id);
  EXPECT_EQ(again->payload, request.payload);
  EXPECT_EQ(byte_keys(backend), 1u);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

// Each way a job or a dead letter leaves the store takes its bytes along:
// after every round no byte key outlives its record, and once everything
// is gone no byte key is left at all.
TEST(RedisJobBytes, EveryDeletionTakesTheBytesAlong) {
  DROVEK_OPEN_REDIS(backend);
  const std::int64_t later = now_ms() + 3'600'000;
  // A completed job with a payload and a result, and a dead one whose
  // entry holds the other payload.
  const auto populate = [&] {
    NewJob request = redis_new_job();
    request.payload = blob(1'000, 5);
    const Job done = redis_store(backend, request);
    ASSERT_EQ(redis_claim(backend)->id, done.id);
    ASSERT_TRUE(redis_complete_jobs(backend, {{done.id, "task", blob(1'000, 6), 1}}, std::nullopt).ok());
    run_to_dead(backend, redis_store(backend, request).id);
  };
  const auto ok = [](const auto& done) { EXPECT_TRUE(done.ok()) << done.error().to_string(); };
  const std::vector<std::pair<const char*, std::function<void()>>> rounds = {
      {"operator purges", [&] {
         ok(redis_purge_completed(backend, later));
         ok(redis_delete_dead(backend, only_dead_letter(backend), std::nullopt));
       }},
      {"retention windows", [&] {
         ok(redis_purge_completed_with_ttl(backend, later));
         ok(redis_purge_dead_with_ttl(backend, later));
       }},
      {"purges by age and task", [&] {
         ok(redis_purge_dead(backend, later));
         populate();
         ok(redis_purge_dead_by_task(backend, "task"));
       }},
  };
  for (const auto& [name, remove] : rounds) {
    SCOPED_TRACE(name);
    populate();
    EXPECT_GT(byte_keys(backend), 0u);
    remove();
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
  ok(redis_purge_completed_with_ttl(backend, later));
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis_key(backend, {"archived", "all"})}), 0);
  EXPECT_EQ(redis_count(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}), 0);
  EXPECT_EQ(byte_keys(backend), 0u);
}

}  // namespace
}  // namespace drovek
