// The values a store can keep and give back: each backend's limit, the
// check every storing path runs (its message names the size and the
// limit), batch inserts cut by payload bytes, and a PostgreSQL claim that
// meets a row the server cannot send setting it aside and claiming past it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/value_limits.hpp"
#include "core/storage/postgres/connect.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/value_limits.hpp"
#include "core/time.hpp"
#include "support/backends.hpp"
#include "support/own_redis.hpp"
#include "support/postgres_schema.hpp"

namespace drovek {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ValueLimits, EachStoreTakesWhatItCanGiveBack) {
  const struct {
    const char* store;
    ValueLimits limits;
    std::uint64_t value;
    std::uint64_t schedule;
  } cases[] = {
      // SQLite's default longest value, and one a build lowered.
      {"sqlite default", sqlite_value_limits_for(1'000'000'000), 400'000'000, 400'000'000},
      {"sqlite lowered", sqlite_value_limits_for(1'000'003), 400'000, 400'000},
      {"postgres", postgres_value_limits(), 200 * kMiB, 200 * kMiB},
      // A schedule's call is kept as JSON numbers: a quarter.
      {"redis default", redis_value_limits_for(512 * kMiB), 480 * kMiB, 120 * kMiB},
      {"redis smallest", redis_value_limits_for(kMiB), 983'040, 245'760},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.limits.value, c.value) << c.store;
    EXPECT_EQ(c.limits.schedule, c.schedule) << c.store;
  }
}

TEST(ValueLimits, TheCheckNamesTheSizeAndTheLimit) {
  EXPECT_TRUE(check_value_size("payload", 0, 0).ok());
  EXPECT_TRUE(check_value_size("payload", 200 * kMiB, 200 * kMiB).ok());
  const Status past = check_value_size("result", 200 * kMiB + 1, 200 * kMiB);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(past.error().to_string(),
            "result is 209715201 bytes, more than this store can keep and give back (209715200 bytes at most)");

  // A batch names the first job past the limit by its place; a lone job by
  // what it is.
  std::vector<NewJob> batch(3);
  batch[0].payload.resize(10);
  batch[1].payload.resize(11);
  batch[2].payload.resize(12);
  const ValueLimits ten{10, 10};
  EXPECT_EQ(check_payloads(batch, ten).error().to_string(),
            "payload 1 of the batch is 11 bytes, more than this store can keep and give back (10 bytes at most)");
  EXPECT_EQ(check_payloads({&batch[2], 1}, ten).error().to_string(),
            "payload is 12 bytes, more than this store can keep and give back (10 bytes at most)");
  EXPECT_TRUE(check_payloads({&batch[0], 1}, ten).ok());
  EXPECT_TRUE(check_payloads({}, ten).ok());
}

// A fan-out of big payloads goes out in statements of at most 256 MiB of
// them, a job past that alone in its own; the count of rows still bounds
// a chunk of small ones.
TEST(ValueLimits, BatchInsertsAreCutByPayloadBytes) {
  const auto chunk_rows = [](const std::vector<std::size_t>& sizes) {
    std::vector<Job> jobs;
    for (std::size_t size : sizes) {
      NewJob request = testing::new_job();
      request.payload.resize(size);
      jobs.push_back(job_new(std::move(request)));
    }
    std::vector<sql::JobInsert> rows;
    for (const Job& job : jobs) rows.push_back({job, {}, 0});
    // Every row binds the same values.
    const std::size_t per_row =
        sql::insert_jobs_batch(SqlDialect::Postgres, {rows.data(), 1}).front().statements.front().binds.size();
    std::vector<std::size_t> counts;
    for (const auto& chunk : sql::insert_jobs_batch(SqlDialect::Postgres, rows)) {
      EXPECT_EQ(chunk.statements.size(), 1U);
      counts.push_back(chunk.statements.front().binds.size() / per_row);
    }
    return counts;
  };
  EXPECT_EQ(chunk_rows(std::vector<std::size_t>(60, 10)), (std::vector<std::size_t>{50, 10}));
  // Two halves fill a chunk exactly; one more byte starts the next.
  EXPECT_EQ(chunk_rows({128 * kMiB, 128 * kMiB, 1}), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(chunk_rows({1, 256 * kMiB + 1, 1}), (std::vector<std::size_t>{1, 1, 1}));
}

// Redis's from its server, asked once; a server that refuses CONFIG is
// taken to keep the default.
TEST(RedisValueLimits, TheServerSaysItsLimit) {
  const struct {
    const char* server;
    std::vector<std::string> options;
    std::uint64_t value;
    std::uint64_t schedule;
  } cases[] = {
      {"default", {}, 480 * kMiB, 120 * kMiB},
      {"smallest", {"--proto-max-bulk-len", "1mb"}, 983'040, 245'760},
      {"larger", {"--proto-max-bulk-len", "1gb"}, 960 * kMiB, 240 * kMiB},
      {"CONFIG refused", {"--proto-max-bulk-len", "1mb", "--rename-command", "CONFIG", "hidden-config"},
       480 * kMiB, 120 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const testing::OwnRedisServer server(c.options);
    ASSERT_TRUE(server.running());
    auto backend = redis_connect_backend(server.url(0));
    ASSERT_TRUE(backend.ok()) << backend.error().to_string();
    auto limits = storage_value_limits(StorageBackend(*backend));
    ASSERT_TRUE(limits.ok()) << limits.error().to_string();
    EXPECT_EQ(limits->value, c.value);
    EXPECT_EQ(limits->schedule, c.schedule);
  }
}

class StorageValueLimits : public testing::StorageTest {};

// SQLite's from the linked library's default, PostgreSQL's fixed, Redis's
// from the server the store is on.
TEST_P(StorageValueLimits, TheStoreSaysItsLimits) {
  auto limits = storage_value_limits(backend());
  ASSERT_TRUE(limits.ok()) << limits.error().to_string();
  ValueLimits expected;
  if (const auto* redis = std::get_if<RedisBackend>(&backend())) {
    auto connection = redis_connection(*redis);
    ASSERT_TRUE(connection.ok());
    auto reply = (*connection)->command({"CONFIG", "GET", "proto-max-bulk-len"});
    ASSERT_TRUE(reply.ok() && reply->elements.size() == 2) << "CONFIG GET";
    const auto bulk_length = redis::parse_int64(reply->elements[1].text);
    ASSERT_TRUE(bulk_length.has_value());
    expected = redis_value_limits_for(static_cast<std::uint64_t>(*bulk_length));
  } else if (std::holds_alternative<PostgresBackend>(backend())) {
    expected = postgres_value_limits();
  } else {
    expected = sqlite_value_limits_for(1'000'000'000);
  }
  EXPECT_EQ(limits->value, expected.value);
  EXPECT_EQ(limits->schedule, expected.schedule);
  // Asked again, the same, from what the first call learnt.
  EXPECT_EQ(storage_value_limits(backend())->value, expected.value);
}

DROVEK_STORAGE_SUITE(StorageValueLimits);

// Past what the server can send as text, twice its size within 1 GB. Made
// by the server itself, as a version that took any payload stored it.
constexpr std::int32_t kUnsendablePayload = 513 * 1024 * 1024;

// One batch claim meets the row: first among the candidates its statement
// reads whole, or, expired, in the walk that expires it. Either way the row
// is set aside and the three jobs behind it are claimed in the same call.
// Its job ends Dead beside its dead letter, which keep everything but its
// bytes: it is never run again without its arguments. A row whose id
// already stands in the archive (a table restored from a backup, say) is
// set aside all the same, and the archived row is kept as it stands.
TEST(PostgresValueLimits, AClaimSetsAsideARowItCannotReadAndClaimsPastIt) {
  enum class Variant { Due, Expired, ArchivedTwin };
  for (const Variant variant : {Variant::Due, Variant::Expired, Variant::ArchivedTwin}) {
    SCOPED_TRACE(variant == Variant::Due ? "due" : variant == Variant::Expired ? "expired" : "archived twin");
    DROVEK_REQUIRE_POSTGRES(schema);
    auto backend = postgres_connect_backend(schema.url(), 4, schema.name(), true);
    ASSERT_TRUE(backend.ok()) << backend.error().to_string();
    const StorageBackend store = *backend;

    NewJob first = testing::new_job("default", 9);
    if (variant == Variant::Expired) first.expires_at = now_ms() - 1000;
    const std::string bad = storage_insert_job(store, first)->id;
    std::vector<std::string> good;
    for (int i = 0; i < 3; ++i) good.push_back(storage_insert_job(store, testing::new_job())->id);
    std::optional<Job> twin;
    {
      auto connection = sql_pool(*backend).lease(sql::Use::Writer);
      ASSERT_TRUE(connection.ok());
      if (variant == Variant::ArchivedTwin) {
        twin = **storage_get_job(store, bad, std::nullopt);
        twin->status = JobStatus::Complete;
        twin->completed_at = now_ms();
        twin->result = Bytes{7};
        auto archived = (*connection)->execute(sql::insert_archived_jobs(SqlDialect::Postgres, *twin));
        ASSERT_TRUE(archived.ok()) << archived.error().to_string();
      }
      auto spoilt = (*connection)->execute(SqlStatement{
          "UPDATE jobs SET payload = convert_to(repeat('a', $1), 'UTF8') WHERE id = $2", {kUnsendablePayload, bad}});
      ASSERT_TRUE(spoilt.ok() && *spoilt == 1) << (spoilt.ok() ? "" : spoilt.error().to_string());
    }
    if (!twin) {
      ASSERT_FALSE(storage_get_job(store, bad, std::nullopt).ok());
    }

    auto claimed = storage_claim_batch(store, {"default"}, now_ms(), std::nullopt, 3, {},
                                       ExecutionClaim{"worker", "token"});
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    std::vector<std::string> ids;
    for (const Job& job : *claimed) ids.push_back(job.id);
    EXPECT_EQ(ids, good);

    auto entries = storage_dead_letters(store, 10, 0, std::nullopt);
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    ASSERT_EQ(entries->size(), 1U);
    const DeadJobEntry& entry = entries->front();
    EXPECT_EQ(entry.original_job_id, bad);
    EXPECT_NE(entry.error.value_or("").find("cannot be read back"), std::string::npos) << entry.error.value_or("");
    EXPECT_NE(entry.error.value_or("").find("(SQLSTATE XX000)"), std::string::npos) << entry.error.value_or("");
    auto dead = storage_get_job(store, bad, std::nullopt);
    ASSERT_TRUE(dead.ok()) << dead.error().to_string();
    ASSERT_TRUE(dead->has_value());
    if (twin) {
      // The row that stood in the archive stands as it was.
      EXPECT_EQ((*dead)->status, JobStatus::Complete);
      EXPECT_EQ((*dead)->result, twin->result);
      EXPECT_EQ((*dead)->completed_at, twin->completed_at);
      EXPECT_EQ((*dead)->error, std::nullopt);
      continue;
    }
    // The job itself ends Dead in the archive, beside its dead letter.
    EXPECT_EQ((*dead)->status, JobStatus::Dead);
    EXPECT_EQ((*dead)->error, entry.error);

    // Neither runs again without its arguments, and both stay; the refusal
    // says what the set-aside found.
    const std::string refusal = " cannot be run again: it was " + entry.error.value_or("");
    auto replayed = storage_replay_job(store, bad, std::nullopt);
    ASSERT_FALSE(replayed.ok());
    EXPECT_EQ(replayed.error().to_string(), "job " + bad + refusal);
    auto retried = storage_retry_dead(store, entry.id, std::nullopt);
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error().to_string(), "dead letter " + entry.id + " of job " + bad + refusal);
    EXPECT_EQ(storage_dead_letters(store, 10, 0, std::nullopt)->size(), 1U);
    EXPECT_EQ((**storage_get_job(store, bad, std::nullopt)).status, JobStatus::Dead);
  }
}

}  // namespace
}  // namespace drovek
