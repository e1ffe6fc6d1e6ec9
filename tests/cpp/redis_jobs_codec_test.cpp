// The job record on Redis: a job written and read back through the server
// is the same job, its bytes beside the record or inline, and the pending
// score and debounce key keep apart what must stay apart.
#include <gtest/gtest.h>

#include <limits>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

// Values chosen to catch a lossy codec: limits of the integer range, bytes that are not text, and
// fields that are set but empty or zero, which must not come back as unset.
Job every_field_set() {
  Job job;
  job.id = "0190f0aa-0000-7000-8000-000000000001";
  job.queue = "mail";
  job.task_name = "send";
  // Holds a zero byte and values from 128 up, so the payload is neither a C string nor valid UTF-8
  // and has to travel by length.
  job.payload = {0, 1, 127, 128, 255};
  job.status = JobStatus::Running;
  job.priority = -3;
  job.created_at = 1'700'000'000'123;
  // The largest and smallest 64-bit values. A number read by way of a double would not keep them,
  // since a double is exact only up to 2^53.
  job.scheduled_at = std::numeric_limits<std::int64_t>::max();
  job.started_at = std::numeric_limits<std::int64_t>::min();
  job.completed_at = 0;
  job.retry_count = 2;
  job.max_retries = 7;
  // A result that is present but has no bytes, which must stay distinct from a job without a
  // result.
  job.result = Bytes{};
  job.error = "boom \"quoted\" \n\xc3\xa9";
  job.timeout_ms = 30'000;
  job.unique_key = "u:1";
  job.progress = 55;
  job.metadata = R"({"a":[1,2]})";
  job.notes = "";
  job.cancel_requested = true;
  job.expires_at = 1'700'000'100'000;
  job.result_ttl_ms = 60'000;
  job.namespace_ = "tenant";
  job.has_deps = true;
  job.debounce_key = "d";
  return job;
}

// The record leaves the bytes to their keys; a record holding them inline,
// as written before those keys, reads the same.
TEST(RedisJobCodec, RecordsRoundTripThroughTheServer) {
  DROVEK_OPEN_REDIS(backend);
  Job bare;
  bare.id = "bare";
  bare.queue = "q";
  bare.task_name = "t";
  // The bare job covers the opposite end: no payload, no result, and the remaining fields left at
  // their defaults.
  for (const Job& job : {every_field_set(), bare}) {
    const std::string key = redis::job_key(backend, job.id);
    const std::string payload = redis::payload_key(backend, job.id), result = redis::result_key(backend, job.id);
    const auto read_back = [&] {
      // Decodes from three replies: the record, the payload and the result. The checks are EXPECT
      // and not ASSERT because this lambda returns a value; on failure it hands back an empty Job,
      // so the comparison at the caller fails too.
      auto read = redis::decode_job(redis_raw(backend, {"GET", key}), redis_raw(backend, {"GET", payload}),
                                    redis_raw(backend, {"GET", result}));
      EXPECT_TRUE(read.ok() && read->has_value());
      return read.ok() && read->has_value() ? **read : Job{};
    };
    redis_raw(backend, {"SET", key, redis::encode_job(job)});
    // With an empty payload no key is written, so GET answers nil and the decoder has to read that
    // as an empty payload.
    if (!job.payload.empty()) redis_raw(backend, {"SET", payload, std::string(job.payload.begin(), job.payload.end())});
    // Written whenever a result is set, even an empty one: an empty string under the key means an
    // empty result, a missing key means none.
    if (job.result) redis_raw(backend, {"SET", result, std::string(job.result->begin(), job.result->end())});
    EXPECT_EQ(read_back(), job);
    // Given the record alone, the decoder still succeeds, but without the bytes, which shows that
    // encode_job did not put them inline.
    auto record = redis::decode_job(redis_raw(backend, {"GET", key}));
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_TRUE((*record)->payload.empty());
    EXPECT_FALSE((*record)->result.has_value());

    // With both keys gone, the bytes can come only from the record that job_to_json writes next.
    redis_raw(backend, {"DEL", payload, result});
    redis_raw(backend, {"SET", key, job_to_json(job)});
    EXPECT_EQ(read_back(), job);
  }

  // A missing key is no error: the call succeeds and holds no job.
  auto missing = redis::decode_job(redis_raw(backend, {"GET", redis::job_key(backend, "nobody")}));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // JSON cut off in the middle, which must be told apart from a missing record by an error of kind
  // Json.
  redis_raw(backend, {"SET", redis::job_key(backend, "torn"), R"({"id":"torn","queue":)"});
  auto torn = redis::decode_job(redis_raw(backend, {"GET", redis::job_key(backend, "torn")}));
  ASSERT_FALSE(torn.ok());
  EXPECT_EQ(torn.error().kind(), ErrorKind::Json);

  redis_raw(backend, {"SADD", redis::job_key(backend, "set"), "x"});
  // Yields a reply made of elements where the decoder expects text, so the error concerns the
  // reply and has the kind Redis, not Json.
  auto wrong_type = redis_raw(backend, {"SMEMBERS", redis::job_key(backend, "set")});
  auto not_text = redis::decode_job(wrong_type);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().kind(), ErrorKind::Redis);
}

TEST(RedisJobCodec, PendingScoreOrdersByPriorityThenTime) {
  // The width of one priority's band. A score is (1000 - priority) * step + scheduled_at with the
  // priority held to 0..999, so a higher priority gives a lower score. Priority 10 at time 0 gives
  // 990 * step. For priority 0 at the largest time the sum would overflow, and the score stays at
  // the 64-bit maximum.
  constexpr std::int64_t step = 10'000'000'000'000;
  struct Case {
    std::int32_t priority;
    std::int64_t scheduled_at;
    std::int64_t score;
  };
  const Case cases[] = {
      {0, 5, 1000 * step + 5},
      {-40, 5, 1000 * step + 5},    // below 0 counts as 0
      {999, 5, 1 * step + 5},
      {5000, 5, 1 * step + 5},      // above 999 counts as 999
      {10, 0, 990 * step},
      {0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redis::pending_score(c.priority, c.scheduled_at), c.score) << c.priority << " " << c.scheduled_at;
    // The start of a band is the score at time 0, under the same limits on the priority.
    EXPECT_EQ(redis::pending_band_start(c.priority), redis::pending_score(c.priority, 0));
  }
  // Any time of this era stays inside its priority's band.
  EXPECT_LT(redis::pending_score(11, 4'000'000'000'000), redis::pending_score(10, 0));
}

TEST(RedisJobCodec, DebounceKeysKeepNamespacesApart) {
  // The keys are built from the prefix alone, so no connection is needed here.
  const RedisBackend backend{"p:", nullptr};
  EXPECT_EQ(redis::debounce_key(backend, std::nullopt, "k"), "p:jobs:debounce:-:k");
  // The namespace is preceded by its length, 2 for "ns". Below, "a:1" with "b" ends in 3:a:1:b and
  // "a" with "1:b" in 1:a:1:b; without the lengths both would end in a:1:b.
  EXPECT_EQ(redis::debounce_key(backend, "ns", "k"), "p:jobs:debounce:2:ns:k");
  // "a:1" with key "b" and "a" with key "1:b" must not meet.
  EXPECT_NE(redis::debounce_key(backend, "a:1", "b"), redis::debounce_key(backend, "a", "1:b"));
  EXPECT_EQ(redis::queue_pending_key(backend, "q", std::nullopt), "p:queue:q:pending");
  EXPECT_EQ(redis::queue_pending_key(backend, "q", "ns"), "p:queue:q:pending:ns");
  // The status stands in the key as its number, so renumbering JobStatus would make a store
  // already written be read under the wrong statuses.
  EXPECT_EQ(redis::status_set_key(backend, JobStatus::Cancelled), "p:jobs:status:5");
  EXPECT_EQ(redis::awaiting_key(backend, "j"), "p:job:j:awaiting");
}

}  // namespace
}  // namespace drovek
