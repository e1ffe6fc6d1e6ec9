/*
 * Checks the administrative side of dead letters and job history against a storage backend:
 * listing and paging entries, deleting them, purging by task, age or completion, and archiving
 * finished jobs. The tests plant rows directly through the probe with chosen timestamps, call a
 * storage function, then compare either its answer or what the probe still finds. Results are
 * flattened to space-separated ids, so one string comparison covers membership and order.
 * Expectations are shared between backends except where `on_redis()` picks a different one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "support/backends.hpp"
#include "support/log_capture.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::Records;

class StorageDeadLetterAdmin : public testing::StorageTest {
 protected:
  // Writes the entry straight through the probe, so `failed_at` is exactly what the test says and
  // no job has to fail first. The original job's id is derived as "o-" plus the entry's id, which
  // lets a test tell the two ids apart.
  void dead(const std::string& id, std::int64_t failed_at, const std::optional<std::string>& namespace_,
            const std::string& task = "t", std::optional<std::int64_t> ttl = std::nullopt) {
    DeadJobEntry entry;
    entry.id = id;
    entry.original_job_id = "o-" + id;
    entry.queue = "q";
    entry.task_name = task;
    entry.error = "boom";
    entry.failed_at = failed_at;
    entry.result_ttl_ms = ttl;
    entry.namespace_ = namespace_;
    probe().put_dead_letter(entry);
  }

  // Keeps the order the store returned, so comparing the string also checks sorting. A failed call
  // becomes "error: ..." text, which makes the comparison fail with the reason instead of
  // dereferencing a missing value.
  static std::string joined(const Result<std::vector<DeadJobEntry>>& entries) {
    if (!entries.ok()) return "error: " + entries.error().to_string();
    std::string out;
    for (const DeadJobEntry& entry : *entries) out += (out.empty() ? "" : " ") + entry.id;
    return out;
  }

  // Reads the surviving rows through the probe, independently of the call under test. Expected
  // strings name ids alphabetically, whatever order the rows were put in, and "" means no rows are
  // left.
  std::string ids(Records records) {
    std::string out;
    for (const std::string& id : probe().ids(records)) out += (out.empty() ? "" : " ") + id;
    return out;
  }
};

// Asking for "ns" leaves out both "x" from another namespace and "y" without one, while passing no
// namespace lists all five. Offsets count after filtering: task "t" in "ns" gives "c a", so offset
// 1 yields "a" and "b", of task "other", is never counted.
TEST_P(StorageDeadLetterAdmin, PagesRunNewestFirstWithinTheNamespace) {
  dead("a", 100, "ns");
  dead("b", 300, "ns", "other");
  dead("c", 200, "ns");
  dead("x", 400, "elsewhere");
  dead("y", 250, std::nullopt);
  const std::optional<std::string> ns = "ns";
  const struct {
    Result<std::vector<DeadJobEntry>> listed;
    const char* expected;
  } cases[] = {
      {storage_dead_letters(backend(), 10, 0, ns), "b c a"},
      {storage_dead_letters(backend(), 1, 1, ns), "c"},
      {storage_dead_letters(backend(), 10, 0, std::nullopt), "x b y c a"},
      {storage_dead_letters_by_task(backend(), "t", 10, 0, ns), "c a"},
      {storage_dead_letters_by_task(backend(), "t", 10, 1, ns), "a"},
      {storage_dead_letters_by_task(backend(), "t", 10, 0, std::nullopt), "x y c a"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.listed), c.expected);

  // A listed entry carries everything but its payload.
  auto first = storage_dead_letters(backend(), 1, 0, ns);
  ASSERT_TRUE(first.ok() && first->size() == 1);
  const DeadJobEntry& entry = first->front();
  EXPECT_EQ(entry.original_job_id, "o-b");
  EXPECT_EQ(entry.task_name, "other");
  EXPECT_EQ(entry.error, "boom");
  EXPECT_EQ(entry.failed_at, 300);
  EXPECT_TRUE(entry.payload.empty());
}

TEST_P(StorageDeadLetterAdmin, KeysetPagesVisitEveryEntryOnceThroughTies) {
  // Five entries share one instant: the id breaks the tie at a page edge.
  for (int i = 0; i < 5; ++i) dead("t" + std::to_string(i), 500, std::nullopt);
  dead("older", 100, std::nullopt);
  dead("newer", 900, std::nullopt);
  dead("foreign", 500, "ns");  // listed too: no namespace lists them all
  std::optional<PagePosition> cursor;
  std::vector<std::string> pages;
  // Eight entries at three a page need three rounds (3, 3, 2). The bound of ten ends the walk if a
  // cursor ever failed to advance.
  for (int page = 0; page < 10; ++page) {
    auto entries = storage_dead_letters_after(backend(), 3, cursor, std::nullopt);
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    pages.push_back(joined(entries));
    if (entries->size() < 3) break;
    // The next page starts strictly after this time and id. Following {500, "t3"} comes "t2",
    // since ties at 500 run by descending id; a cursor of the time alone would skip or repeat tied
    // entries.
    cursor = PagePosition{entries->back().failed_at, entries->back().id};
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"newer t4 t3", "t2 t1 t0", "foreign older"}));
  // Position is judged by id within the tie even when the cursor names an entry outside the
  // namespace: "foreign" sorts below "t2" and is still to come, but above "a" and so already
  // passed.
  EXPECT_EQ(joined(storage_dead_letters_after(backend(), 10, PagePosition{500, "t2"}, std::string("ns"))), "foreign");
  EXPECT_EQ(joined(storage_dead_letters_after(backend(), 10, PagePosition{500, "a"}, std::string("ns"))), "");
  EXPECT_EQ(joined(storage_dead_letters_after(backend(), 10, std::nullopt, std::string("ns"))), "foreign");
}

TEST_P(StorageDeadLetterAdmin, DeletesReachOnlyWhatTheyName) {
  dead("mine", 1, "ns", "t");
  dead("theirs", 2, "other", "t");
  dead("bare", 3, std::nullopt, "t");
  dead("kept", 4, "ns", "keep");
  const struct {
    const char* id;
    std::optional<std::string> namespace_;
    bool deleted;
  } cases[] = {
      {"theirs", "ns", false}, {"missing", "ns", false}, {"mine", "ns", true}, {"mine", "ns", false},
      {"theirs", std::nullopt, true},
  };
  // The cases run in order on one store, so the second delete of "mine" finds it gone. Matching
  // nothing is a successful call answering false, not an error, and passing no namespace lets
  // "theirs" be deleted from any.
  for (const auto& c : cases) {
    auto deleted = storage_delete_dead(backend(), c.id, c.namespace_);
    ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
    EXPECT_EQ(*deleted, c.deleted) << c.id;
  }
  EXPECT_EQ(ids(Records::DeadLetter), "bare kept");

  // A task's purge spans every namespace.
  dead("again", 5, "ns", "t");
  auto purged = storage_purge_dead_by_task(backend(), "t");
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  // The two are "bare", without a namespace, and "again" in "ns"; "kept" belongs to another task.
  EXPECT_EQ(*purged, 2u);
  EXPECT_EQ(ids(Records::DeadLetter), "kept");
}

TEST_P(StorageDeadLetterAdmin, PurgeByAgeIgnoresTheEntrysOwnTimeToLive) {
  // Added to the `failed_at` of 10, this overflows 64 bits. A wrapped sum would be negative and
  // make the entry look long expired.
  const std::int64_t far_future_ttl = std::numeric_limits<std::int64_t>::max();
  dead("old", 999, std::nullopt);
  dead("old-ttl", 10, "ns", "t", far_future_ttl);
  dead("edge", 1000, std::nullopt);
  dead("new", 5000, std::nullopt);
  // failed_at + a huge time-to-live saturates: the retention purge and its
  // dry run neither fail nor take the entry.
  auto retention = storage_purge_dead_with_ttl(backend(), std::nullopt);
  ASSERT_TRUE(retention.ok()) << retention.error().to_string();
  EXPECT_EQ(*retention, 0u);
  auto counted = storage_dry_run_retention(backend(), RetentionCutoffs{}, now_ms());
  ASSERT_TRUE(counted.ok()) << counted.error().to_string();
  EXPECT_EQ(counted->dead_letter, 0u);

  // The SQL stores keep an entry failed at the cutoff itself; Redis takes
  // it, as its automatic retry offers it.
  auto purged = storage_purge_dead(backend(), 1000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  // "old" (999) and "old-ttl" (10) fall before the cutoff on all backends, the latter although its
  // own time-to-live would keep it; "edge" makes the third on Redis.
  EXPECT_EQ(*purged, on_redis() ? 3u : 2u);
  EXPECT_EQ(ids(Records::DeadLetter), on_redis() ? "new" : "edge new");
}

TEST_P(StorageDeadLetterAdmin, PurgeCompletedTakesOnlyCompleteJobsWithTheirHistory) {
  // The probe's logs, metrics and errors belong to job "j".
  for (const JobStatus status : {JobStatus::Dead, JobStatus::Cancelled, JobStatus::Complete}) {
    // The same ids are planted in each round, so a fresh store keeps one status's leftovers out of
    // the next.
    open_fresh_store();
    probe().put_job({.place = JobPlace::Archived, .id = "j", .status = status, .completed_at = 10});
    // Completed exactly at the cutoff, so it must stay; "undated" is given no completion time and
    // must stay too, despite its short time-to-live.
    probe().put_job({.place = JobPlace::Archived, .id = "late", .status = JobStatus::Complete, .completed_at = 1000});
    probe().put_job({.place = JobPlace::Archived, .id = "undated", .status = JobStatus::Complete, .result_ttl_ms = 5});
    probe().put_history("h", 10);
    probe().put_dependency("x1", "j", "p");
    probe().put_dependency("x2", "late", "p");
    probe().put_replay("r1", "j");
    auto purged = storage_purge_completed(backend(), 1000);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    const bool gone = status == JobStatus::Complete;
    EXPECT_EQ(*purged, gone ? 1u : 0u);
    EXPECT_EQ(ids(Records::ArchivedJobs), gone ? "late undated" : "j late undated");
    // Errors go with the job on both kinds of backend, unlike the logs, metrics and replays below.
    EXPECT_EQ(ids(Records::JobErrors), gone ? "" : "h");
    // On Redis a job's logs and metrics go only by their own windows, and
    // its replays stay for good.
    const bool history_kept = !gone || on_redis();
    for (const Records records : {Records::TaskLogs, Records::TaskMetrics}) {
      EXPECT_EQ(ids(records), history_kept ? "h" : "") << static_cast<int>(records);
    }
    EXPECT_EQ(ids(Records::Dependencies), gone ? "x2" : "x1 x2");
    EXPECT_EQ(ids(Records::Replays), history_kept ? "r1" : "");
  }
}

// Any finished status qualifies, in any namespace: "done" and "dead" both ended at 10. "recent"
// ended at the cutoff itself and stays live, as does "waiting", which never finished.
TEST_P(StorageDeadLetterAdmin, ArchiveOldJobsMovesFinishedJobsBeforeTheCutoff) {
  probe().put_job({.id = "done", .status = JobStatus::Complete, .completed_at = 10});
  probe().put_job({.id = "dead", .status = JobStatus::Dead, .namespace_ = "ns", .completed_at = 10});
  probe().put_job({.id = "recent", .status = JobStatus::Complete, .completed_at = 1000});
  probe().put_job({.id = "waiting"});
  auto archived = storage_archive_old_jobs(backend(), 1000);
  ASSERT_TRUE(archived.ok()) << archived.error().to_string();
  EXPECT_EQ(*archived, 2u);
  EXPECT_EQ(ids(Records::ArchivedJobs), "dead done");
  EXPECT_TRUE(is_live("recent"));
  EXPECT_TRUE(is_live("waiting"));
}

// The batch cap ends a call; it warns only when rows are still waiting,
// not when the last full batch happened to take the last row.
TEST_P(StorageDeadLetterAdmin, CapWarningOnlyWhenRowsRemain) {
  testing::LogCapture capture;
  // Without this, a capture that records nothing would let the rounds expecting no warning pass.
  ASSERT_TRUE(capture.capturing());
  const auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& record : capture.records()) {
      // Filters on level and target so that unrelated log records cannot change the count.
      if (record.level == log::Level::Warn && record.target.ends_with("::purge")) found.push_back(record.message);
    }
    return found;
  };
  // A SQL store stops after 200 batches of 500 rows. Redis has no cap: it
  // takes batches of 500 until one comes back short, and never warns, so two
  // of its batches show the same edge.
  const std::int64_t full = on_redis() ? 1'000 : 100'000;
  for (const std::int64_t rows : {full, full + 1}) {
    open_fresh_store();
    capture.clear();
    // The rows are logged at 0 and purged with cutoff 1, so all are eligible and only the cap can
    // leave any behind.
    probe().put_task_logs(rows, 0);
    auto purged = storage_purge_task_logs(backend(), 1);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    // With 100,001 rows a SQL store removes 100,000, leaves one and warns once; with exactly
    // 100,000 it removes them all silently. Redis clears 1,001 rows as 500, 500 and 1.
    EXPECT_EQ(*purged, static_cast<std::uint64_t>(on_redis() ? rows : full));
    EXPECT_EQ(warnings().size(), rows > full && !on_redis() ? 1u : 0u) << rows;
  }
}

DROVEK_STORAGE_SUITE(StorageDeadLetterAdmin);

}  // namespace
}  // namespace drovek
