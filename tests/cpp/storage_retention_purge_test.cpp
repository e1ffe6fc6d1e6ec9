#include <gtest/gtest.h>

#include <string>

#include "core/storage/dispatch/maintenance.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::Records;

constexpr std::int64_t kCutoff = 1'000'000;

class StorageRetentionPurge : public testing::StorageTest {
 protected:
  void archived(const std::string& id, std::optional<std::int64_t> completed_at, std::optional<std::int64_t> ttl) {
    probe().put_job({.place = JobPlace::Archived, .id = id, .status = JobStatus::Complete, .completed_at = completed_at, .result_ttl_ms = ttl});
  }
  void dead(const std::string& id, std::int64_t failed_at, std::optional<std::int64_t> ttl) {
    DeadJobEntry entry;
    entry.id = id;
    entry.original_job_id = "o";
    entry.queue = "q";
    entry.task_name = "t";
    entry.failed_at = failed_at;
    entry.result_ttl_ms = ttl;
    probe().put_dead_letter(entry);
  }

  // One of each kind of record on either side of every rule.
  void seed() {
    const std::int64_t live = drovek::now_ms();
    archived("a-old", kCutoff - 1, std::nullopt);
    archived("a-edge", kCutoff, std::nullopt);
    archived("a-ttl-old", 0, 10);  // its own time-to-live ran out long ago
    archived("a-ttl-live", live, 3'600'000);
    archived("a-never", std::nullopt, std::nullopt);
    dead("d-old", kCutoff - 1, std::nullopt);
    dead("d-edge", kCutoff, std::nullopt);
    dead("d-ttl-old", 0, 10);
    dead("d-ttl-live", live, 3'600'000);
    probe().put_history("h-old", kCutoff - 1);
    probe().put_history("h-edge", kCutoff);
    probe().put_dependency("x1", "a-old", "p");
    probe().put_dependency("x2", "c", "a-old");
    probe().put_dependency("x3", "a-edge", "p");
    probe().put_replay("r1", "a-old");
    probe().put_replay("r2", "a-edge");
  }

  std::string ids(Records records) {
    std::string out;
    for (const std::string& id : probe().ids(records)) out += (out.empty() ? "" : " ") + id;
    return out;
  }
};

TEST_P(StorageRetentionPurge, EachRuleDeletesOnlyRowsPastItsCutoff) {
  seed();
  const std::int64_t now = drovek::now_ms();
  auto without = storage_dry_run_retention(backend(), RetentionCutoffs{}, now);
  ASSERT_TRUE(without.ok()) << without.error().to_string();
  EXPECT_EQ(*without, (RetentionCounts{1, 1, 0, 0, 0}));
  auto with = storage_dry_run_retention(backend(), RetentionCutoffs{kCutoff, kCutoff, kCutoff, kCutoff, kCutoff}, now);
  ASSERT_TRUE(with.ok()) << with.error().to_string();
  // Redis takes task logs and metrics at or before the cut-off, the SQL
  // stores only those before it: the line and metric at the edge differ.
  const std::uint64_t at_edge = on_redis() ? 1 : 0;
  EXPECT_EQ(*with, (RetentionCounts{2, 2, 1 + at_edge, 1 + at_edge, 1}));

  // Without a window only rows whose own time-to-live ran out go.
  auto ttl_only = storage_purge_completed_with_ttl(backend(), std::nullopt);
  ASSERT_TRUE(ttl_only.ok());
  EXPECT_EQ(*ttl_only, 1u);
  auto windowed = storage_purge_completed_with_ttl(backend(), kCutoff);
  ASSERT_TRUE(windowed.ok());
  EXPECT_EQ(*windowed, 1u);
  EXPECT_EQ(ids(Records::ArchivedJobs), "a-edge a-never a-ttl-live");
  EXPECT_EQ(ids(Records::Dependencies), "x3");
  // A Redis replay record is kept for good: no purge deletes replays.
  EXPECT_EQ(ids(Records::Replays), on_redis() ? "r1 r2" : "r2");

  auto dead_purged = storage_purge_dead_with_ttl(backend(), kCutoff);
  ASSERT_TRUE(dead_purged.ok()) << dead_purged.error().to_string();
  EXPECT_EQ(*dead_purged, 2u);
  EXPECT_EQ(ids(Records::DeadLetter), "d-edge d-ttl-live");

  const struct {
    Result<std::uint64_t> (*purge)(const StorageBackend&, std::int64_t);
    Records records;
    std::uint64_t edge;
  } history[] = {{storage_purge_task_logs, Records::TaskLogs, at_edge},
                 {storage_purge_task_metrics, Records::TaskMetrics, at_edge},
                 {storage_purge_job_errors, Records::JobErrors, 0}};
  for (const auto& h : history) {
    auto purged = h.purge(backend(), kCutoff);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    EXPECT_EQ(*purged, 1u + h.edge);
    EXPECT_EQ(ids(h.records), h.edge == 1 ? "" : "h-edge") << static_cast<int>(h.records);
  }
}

TEST_P(StorageRetentionPurge, WorksInBatchesAndStopsAtTheCap) {
  for (int i = 1; i <= 1201; ++i) dead("d" + std::to_string(i), 0, 10);
  auto dead_purged = storage_purge_dead_with_ttl(backend(), std::nullopt);
  ASSERT_TRUE(dead_purged.ok()) << dead_purged.error().to_string();
  EXPECT_EQ(*dead_purged, 1201u);
  EXPECT_TRUE(probe().ids(Records::DeadLetter).empty());

  // 200 batches of 500 per call; the row past them waits for the next call.
  // Redis has no cap: its purge takes every batch of 500 in one call, which
  // a row past two of them shows.
  const std::int64_t rows = on_redis() ? 1'001 : 100'001;
  probe().put_task_logs(rows, 0);
  auto first = storage_purge_task_logs(backend(), 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, on_redis() ? 1'001u : 100'000u);
  EXPECT_EQ(probe().ids(Records::TaskLogs).size(), on_redis() ? 0u : 1u);
  auto second = storage_purge_task_logs(backend(), 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, on_redis() ? 0u : 1u);
}

DROVEK_STORAGE_SUITE(StorageRetentionPurge);

}  // namespace
}  // namespace drovek
