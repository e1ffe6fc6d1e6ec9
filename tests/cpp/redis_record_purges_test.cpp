// The retention purges of Redis records take each record with every index
// entry that names it, and leave what is not past its cut-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/job_error.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/dead_letter_retention.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/log_codec.hpp"
#include "core/storage/redis/metric_codec.hpp"
#include "core/storage/redis/record_purges.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;
using Texts = std::vector<std::string>;

// Flattens an array reply into its texts in the order the server sent them, so an expected list
// checks order as well as content. ZRANGE and LRANGE on a key that is gone reply with an empty
// array, which gives an empty list here.
Texts texts_of(const redis::Reply& reply) {
  Texts out;
  for (const auto& element : reply.elements) out.push_back(element.text);
  return out;
}

// A metric of task "a", or a log line of job "a".
std::string metric_of_a(const std::string& id) {
  // Only the id varies between calls. The record carries the same values for "old" as for "new",
  // so the score in the index has to tell them apart.
  return redis::encode_metric_entry(TaskMetricRecord{id, "a", "job", 1, 0, true, 1}, std::nullopt);
}
std::string log_of_a(const std::string& id) {
  return redis::encode_log_entry({TaskLogRecord{id, "a", "task", "INFO", "hello", std::nullopt, 1}, std::nullopt});
}

TEST(RedisRecordPurges, MetricsAndLogsGoWithTheirIndexEntries) {
  DROVEK_OPEN_REDIS(backend);
  // What differs between the two kinds of record, so that one body tests both: the key parts, the
  // encoder and the purge itself.
  struct Store {
    const char* record;
    const char* family;
    const char* by;
    std::string (*encode)(const std::string& id);
    Result<std::uint64_t> (*purge)(const RedisBackend&, std::int64_t);
  };
  for (const Store& store : {Store{"metric", "metrics", "by_task", metric_of_a, redis_purge_task_metrics},
                             Store{"log", "logs", "by_job", log_of_a, redis_purge_task_logs}}) {
    SCOPED_TRACE(store.record);
    const std::string all = redis_key(backend, {store.family, "all"});
    const std::string by_a = redis_key(backend, {store.family, store.by, "a"});
    // "old" and "edge" are past the cut-off of 100, "gone" lost its record,
    // "bad" does not read; "new" stays.
    const struct {
      const char* id;
      int at;
      bool readable;
    } rows[] = {{"old", 50, true}, {"edge", 100, true}, {"gone", 60, false}, {"bad", 70, false}, {"new", 101, true}};
    // Each id goes into both indexes with its time as the score, whether or not a record follows.
    // "gone" gets no record at all, and "bad" gets one that is JSON but holds an id alone.
    for (const auto& row : rows) {
      redis_raw(backend, {"ZADD", all, std::to_string(row.at), row.id});
      redis_raw(backend, {"ZADD", by_a, std::to_string(row.at), row.id});
      if (row.readable) {
        redis_raw(backend, {"SET", redis_key(backend, {store.record, row.id}), store.encode(row.id)});
      } else if (std::string(row.id) == "bad") {
        redis_raw(backend, {"SET", redis_key(backend, {store.record, row.id}), R"({"id":"bad"})"});
      }
    }
    auto purged = store.purge(backend, 100);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    // The cut-off is inclusive: scores 50, 60, 70 and 100 go and 101 stays. The count is of ids
    // taken from the index over all, so "gone" and "bad" count though neither had a readable
    // record.
    EXPECT_EQ(*purged, 4u);
    EXPECT_EQ(texts_of(redis_raw(backend, {"ZRANGE", all, "0", "-1"})), (Texts{"new"}));
    // An unreadable record names no owner: its owner's index keeps the id.
    EXPECT_EQ(texts_of(redis_raw(backend, {"ZRANGE", by_a, "0", "-1"})), (Texts{"gone", "bad", "new"}));
    for (const char* id : {"old", "edge", "bad"}) {
      EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_key(backend, {store.record, id})}).integer, 0) << id;
    }
  }
}

TEST(RedisRecordPurges, JobErrorListsAreFilteredInPlace) {
  DROVEK_OPEN_REDIS(backend);
  // The same arguments give the same text, so the checks below can rebuild a stored element and
  // compare it whole.
  const auto error_at = [](const char* job, std::int64_t at) {
    return job_error_to_json(JobError{"e", job, 0, "boom", at});
  };
  const std::string mixed = redis::job_errors_key(backend, "mixed");
  const std::string old = redis::job_errors_key(backend, "old");
  const std::string young = redis::job_errors_key(backend, "young");
  // With a cut-off of 100, the errors at 99 and 5 go and those at 100 and 150 stay. Here the
  // cut-off itself is kept, unlike for metrics and logs above. The fourth element is an error in
  // array form, which must be read and aged like the object form.
  redis_raw(backend, {"RPUSH", mixed, error_at("mixed", 99), "not json", error_at("mixed", 100),
                      R"(["e","mixed",1,"boom",5])", error_at("mixed", 150)});
  redis_raw(backend, {"RPUSH", old, error_at("old", 1)});
  redis_raw(backend, {"RPUSH", young, error_at("young", 200)});

  auto purged = redis_purge_job_errors(backend, 100);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  // Two from "mixed" (99 and 5) and one from "old". "not json" is removed as well, as the next
  // check shows.
  EXPECT_EQ(*purged, 3u) << "the unreadable record goes uncounted";
  EXPECT_EQ(texts_of(redis_raw(backend, {"LRANGE", mixed, "0", "-1"})),
            (Texts{error_at("mixed", 100), error_at("mixed", 150)}));
  // Redis keeps no empty lists, so a job whose last error goes has no key left.
  EXPECT_EQ(redis_raw(backend, {"EXISTS", old}).integer, 0);
  EXPECT_EQ(texts_of(redis_raw(backend, {"LRANGE", young, "0", "-1"})), (Texts{error_at("young", 200)}));
}

TEST(RedisRecordPurges, DeadLettersPastRetentionLeaveTheirBacklog) {
  DROVEK_OPEN_REDIS(backend);
  // The purge is given a cut-off but no clock, so the times below are set around the real one,
  // with margins of a second or more.
  const std::int64_t now = now_ms();
  const std::string all = redis_key(backend, {"dlq", "all"});
  const std::string dead_backlog = redis_key(backend, {"sub", "dead", "orders", "mail"});
  // Stores a dead letter in the three places a purge has to clear: its record, the index scored by
  // failure time, and the backlog of its subscription. The notes name the topic and subscription
  // that make up the backlog's key.
  const auto dead = [&](const std::string& id, std::int64_t failed_at, std::optional<std::int64_t> ttl) {
    DeadJobEntry entry;
    entry.id = id;
    entry.original_job_id = "job-" + id;
    entry.failed_at = failed_at;
    entry.result_ttl_ms = ttl;
    entry.notes = R"({"topic":"orders","subscription":"mail"})";
    redis_raw(backend, {"SET", redis_key(backend, {"dlq", id}), redis::encode_dead_job_entry(entry)});
    redis_raw(backend, {"ZADD", all, std::to_string(failed_at), id});
    // The backlog holds the id of the original job, not that of the dead letter.
    redis_raw(backend, {"SADD", dead_backlog, entry.original_job_id});
  };
  dead("old", 10, std::nullopt);
  dead("recent", now, std::nullopt);
  // Its own time to live ended a second ago, so it goes even when no cut-off is given.
  dead("own-ttl-out", now - 2'000, 1'000);
  dead("own-ttl-running", now - 5'000, 3'600'000);
  // Entries that do not read as a whole entry are passed over and stay.
  redis_raw(backend, {"SET", redis_key(backend, {"dlq", "bad"}), "{"});
  // The scores 1 and 2 lie below any cut-off used here, so age alone would take both entries.
  redis_raw(backend, {"ZADD", all, "1", "bad"});
  redis_raw(backend, {"SET", redis_key(backend, {"dlq", "partial"}), R"({"id":"partial","original_job_id":"x","failed_at":0})"});
  redis_raw(backend, {"ZADD", all, "2", "partial"});

  // The steps run on one store, the second on what the first left. Without a cut-off only
  // "own-ttl-out" goes. With one at now - 1000, "old" goes too, while "own-ttl-running", which
  // failed at now - 5000, stays because its own hour-long time to live decides. What is left is
  // listed by failure time.
  const struct {
    std::optional<std::int64_t> cutoff;
    std::uint64_t purged;
    Texts left;
  } steps[] = {
      {std::nullopt, 1, {"bad", "partial", "old", "own-ttl-running", "recent"}},
      {now - 1'000, 1, {"bad", "partial", "own-ttl-running", "recent"}},
  };
  for (const auto& step : steps) {
    // The count has to come first, since the purge removes what it counts; both must arrive at the
    // same number.
    auto counted = redis_count_dead_letters(backend, step.cutoff, now_ms());
    ASSERT_TRUE(counted.ok()) << counted.error().to_string();
    EXPECT_EQ(*counted, step.purged);
    auto purged = redis_purge_dead_with_ttl(backend, step.cutoff);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    EXPECT_EQ(*purged, step.purged);
    EXPECT_EQ(texts_of(redis_raw(backend, {"ZRANGE", all, "0", "-1"})), step.left);
  }
  // A set has no order of its own; SORT with ALPHA gives one to members that are not numbers.
  EXPECT_EQ(texts_of(redis_raw(backend, {"SORT", dead_backlog, "ALPHA"})), (Texts{"job-own-ttl-running", "job-recent"}));
  EXPECT_EQ(redis_raw(backend, {"EXISTS", redis_key(backend, {"dlq", "old"})}).integer, 0);
}

}  // namespace
}  // namespace drovek
