#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "support/backends.hpp"
#include "support/log_capture.hpp"

namespace drovek {
namespace {

using testing::Records;

class StorageReplay : public testing::StorageTest {
 protected:
  // A job of the namespace that died of "boom".
  Job dead_job() {
    NewJob request = testing::new_job("q", 4);
    request.notes = "a note";
    request.namespace_ = "ns";
    request.result_ttl_ms = 777;
    request.metadata = R"({"kept":false})";
    const Job job = store(request);
    claim("q", "ns");
    auto failed = storage_fail_attempt(backend(), {job.id, job.task_name, "boom", 0, 1}, DeadLetterMove{}, "ns");
    EXPECT_TRUE(failed.ok()) << failed.error().to_string();
    return job;
  }
};

TEST_P(StorageReplay, ReplayCopiesTheWorkAndRecordsTheOriginalsError) {
  const Job original = dead_job();
  auto replayed = storage_replay_job(backend(), original.id, std::string("ns"));
  ASSERT_TRUE(replayed.ok()) << replayed.error().to_string();
  ASSERT_TRUE(replayed->has_value());
  const Job replay = get(**replayed);
  EXPECT_NE(replay.id, original.id);
  EXPECT_EQ(replay.status, JobStatus::Pending);
  EXPECT_EQ(replay.retry_count, 0);
  EXPECT_EQ(replay.queue, original.queue);
  EXPECT_EQ(replay.task_name, original.task_name);
  EXPECT_EQ(replay.payload, original.payload);
  EXPECT_EQ(replay.priority, 4);
  EXPECT_EQ(replay.max_retries, original.max_retries);
  EXPECT_EQ(replay.timeout_ms, original.timeout_ms);
  EXPECT_EQ(replay.notes, "a note");
  EXPECT_EQ(replay.namespace_, "ns");
  EXPECT_EQ(replay.result_ttl_ms, 777);
  EXPECT_EQ(replay.metadata, R"({"replayed_from":")" + original.id + "\"}");
  EXPECT_EQ(get(original.id).status, JobStatus::Dead);

  // Replays in one millisecond have no order between them.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = storage_replay_job(backend(), original.id, std::string("ns"));
  ASSERT_TRUE(second.ok() && second->has_value());
  auto history = storage_get_replay_history(backend(), original.id);
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  ASSERT_EQ(history->size(), 2u);
  // Newest first.
  EXPECT_EQ((*history)[0].replay_job_id, **second);
  EXPECT_EQ((*history)[1].replay_job_id, **replayed);
  EXPECT_GE((*history)[0].replayed_at, (*history)[1].replayed_at);
  for (const ReplayRecord& record : *history) {
    EXPECT_EQ(record.original_job_id, original.id);
    EXPECT_EQ(record.original_error, "boom");
    EXPECT_FALSE(record.replay_error.has_value());
    EXPECT_FALSE(record.replay_result.has_value());
  }
}

TEST_P(StorageReplay, MissingOrForeignJobsReplayNothing) {
  const Job original = dead_job();
  for (const auto& [id, ns] : {std::pair<std::string, std::optional<std::string>>{"missing", std::nullopt},
                               {original.id, std::string("other")}}) {
    auto replayed = storage_replay_job(backend(), id, ns);
    ASSERT_TRUE(replayed.ok()) << replayed.error().to_string();
    EXPECT_FALSE(replayed->has_value()) << id;
  }
  EXPECT_TRUE(probe().jobs(testing::JobPlace::Live).empty());
  EXPECT_TRUE(probe().ids(Records::Replays).empty());
}

// An id is text from the caller: the metadata is built by the JSON writer.
TEST_P(StorageReplay, AnIdNeedingEscapesStaysOneJsonString) {
  testing::JobSeed seed;
  seed.id = "q\"}, \"x\": \"1";
  seed.place = testing::JobPlace::Archived;
  seed.status = JobStatus::Complete;
  seed.completed_at = 1;
  probe().put_job(seed);
  auto replayed = storage_replay_job(backend(), seed.id, std::nullopt);
  ASSERT_TRUE(replayed.ok() && replayed->has_value());
  EXPECT_EQ(get(**replayed).metadata, R"({"replayed_from":"q\"}, \"x\": \"1"})");
}

DROVEK_STORAGE_SUITE(StorageReplay);

// A replay whose history record cannot be written, on the SQL stores: nothing
// outside the Redis backend can make its one write of a replay record fail
// while the job's own writes succeed.
class StorageReplayRefusal : public StorageReplay {};

// The job is queued before its history record is written: a record that
// cannot be written is logged and the replay still stands.
TEST_P(StorageReplayRefusal, AFailedHistoryWriteIsLoggedAndTheReplayKept) {
  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  const Job original = dead_job();
  std::optional<std::string> replay_id;
  {
    const testing::Fault refused = refusals().refuse_writing(Records::Replays);
    auto replayed = storage_replay_job(backend(), original.id, std::string("ns"));
    ASSERT_TRUE(replayed.ok()) << replayed.error().to_string();
    ASSERT_TRUE(replayed->has_value());
    replay_id = **replayed;
  }
  EXPECT_EQ(get(*replay_id).status, JobStatus::Pending);
  EXPECT_TRUE(probe().ids(Records::Replays).empty());
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Warn && record.target.ends_with("::replay")) warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(*replay_id), std::string::npos) << warnings[0];
}

DROVEK_SQL_ONLY_STORAGE_SUITE(StorageReplayRefusal);

}  // namespace
}  // namespace drovek
