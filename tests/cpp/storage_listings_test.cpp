/*
 * Puts job rows straight into the store through the probe, then checks what the listing and
 * statistics calls return against hand-worked lists and counts. Rows skip claiming and storing
 * outcomes, so a case can hold a state such as a finished job that is still live. The filter cases
 * are read twice, by limit and offset and by a keyset walk that resumes from the last row
 * returned, and both readings must give the same ids in the same order. The archive listing has a
 * walk of its own, because its position is built on completion instants instead of creation
 * instants.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/dispatch/listings.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using OptText = std::optional<std::string>;

// A job row as a listing sees it, put straight into its table with the
// instants and texts a case needs. Every row holds a payload and a result,
// which no listing may return.
struct Row {
  // Cases build rows with designated initialisers, which must follow the declaration order, so
  // moving a field here can stop the calls to put from compiling.
  JobPlace place = JobPlace::Live;
  std::string id;
  JobStatus status = JobStatus::Pending;
  std::int64_t created_at = 0;
  std::string queue = "q";
  std::string task = "t";
  OptText ns = std::nullopt;
  OptText metadata = std::nullopt;
  OptText error = std::nullopt;
  // The archive walk dereferences this value when it builds its position, so the archived rows of
  // that test must set it.
  std::optional<std::int64_t> completed_at = std::nullopt;
};

class StorageListings : public testing::StorageTest {
 protected:
  // Writes past the calls under test, so place and status are free to disagree, as they do for the
  // row "left".
  void put(const Row& row) {
    probe().put_job({.place = row.place,
                     .id = row.id,
                     .status = row.status,
                     .queue = row.queue,
                     .namespace_ = row.ns,
                     .completed_at = row.completed_at,
                     .created_at = row.created_at,
                     .task_name = row.task,
                     .metadata = row.metadata,
                     .error = row.error,
                     .payload = Bytes{7, 7},
                     .result = Bytes{9}});
  }

  // A failed read is recorded as a failure and gives an empty list, so a caller that expects
  // emptiness cannot pass on an error.
  static std::vector<std::string> ids(const Result<std::vector<Job>>& jobs) {
    EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
    std::vector<std::string> out;
    if (jobs.ok()) {
      for (const Job& job : *jobs) out.push_back(job.id);
    }
    return out;
  }

  // The default limit of 100 exceeds the seven rows of the filter test, so leaving it out there
  // asks for the whole match.
  std::vector<std::string> listed(const JobFilter& filter, std::int64_t limit = 100, std::int64_t offset = 0) {
    return ids(storage_list_jobs_filtered(backend(), filter, limit, offset));
  }

  // Every page after the first continues from the last row of the one
  // before, as the queue API's cursor does.
  std::vector<std::string> walk_pages(const JobFilter& filter, std::int64_t page_size) {
    std::vector<std::string> all;
    std::optional<PagePosition> after;
    // The walk ends on an empty page, not on a short one. The cap turns a cursor that stops
    // advancing into a wrong list instead of an endless loop; the longest walk here, eleven rows
    // in pages of one, needs twelve calls.
    for (int page = 0; page < 50; ++page) {
      auto jobs = storage_list_jobs_filtered_after(backend(), filter, page_size, after);
      EXPECT_TRUE(jobs.ok());
      if (!jobs.ok() || jobs->empty()) break;
      EXPECT_LE(jobs->size(), static_cast<std::size_t>(page_size));
      for (const Job& job : *jobs) all.push_back(job.id);
      // The id is part of the position because rows can share an instant; with the instant alone,
      // the rest of such a group would be skipped or repeated.
      after = PagePosition{jobs->back().created_at, jobs->back().id};
    }
    return all;
  }

  // Must match the name the suite's parameter carries, since the letter-case check below picks its
  // expected rows by it.
  bool postgres() const { return GetParam().name == "PostgreSQL"; }
};

TEST_P(StorageListings, FiltersPickTheirRowsFromBothTablesNewestFirst) {
  // Quotes, a statement end, a comment mark and both LIKE wildcards must all be taken as plain
  // text. The case "nothing matches" asks for the first two characters alone, which must not find
  // p1.
  const std::string hostile = "q'\"; DROP TABLE jobs; --%_";
  put({.id = "p1", .created_at = 10, .queue = hostile, .ns = "a", .metadata = R"({"deal":"50%_off"})"});
  // Decoy for p1: if the filter text 50%_off were used as a pattern, % would take "xy" and _ would
  // take "z", and this row would match too.
  put({.id = "p2", .created_at = 20, .task = "mail", .ns = "a", .metadata = R"({"deal":"50xyzoff"})"});
  // Differs from the metadata of c1 in letter case alone, for the check after the table.
  put({.id = "r1", .status = JobStatus::Running, .created_at = 30, .ns = "b", .metadata = "ABC"});
  put({.id = "left", .status = JobStatus::Complete, .created_at = 40, .ns = "a"});  // finished, not yet swept
  // Shares creation instant 20 with p2. The expected order, p2 before c1, also agrees with
  // descending ids, which decide ties in the keyset test.
  put({.place = JobPlace::Archived, .id = "c1", .status = JobStatus::Complete, .created_at = 20, .ns = "a",
       .metadata = "abc", .completed_at = 25});
  put({.place = JobPlace::Archived, .id = "f1", .status = JobStatus::Failed, .created_at = 50, .ns = "b",
       .error = "boom: 100% _bad_", .completed_at = 55});
  // Decoy for f1: read as a pattern, "100% _bad_" would match this error as well.
  put({.place = JobPlace::Archived, .id = "f2", .status = JobStatus::Failed, .created_at = 60,
       .error = "boom: 100x xbadx", .completed_at = 65});

  // A case states just the fields it sets; the others keep the JobFilter defaults, which the case
  // "none" shows to exclude nothing.
  const auto with = [](auto set) {
    JobFilter filter;
    set(filter);
    return filter;
  };
  // Expected ids are compared in order. The row "left" is Complete but still live, so it appears
  // without a filter and by namespace, yet not under the Complete filter.
  const struct {
    const char* name;
    JobFilter filter;
    std::vector<std::string> expected;
  } cases[] = {
      // On equal creation instants the live job comes first.
      {"none", {}, {"f2", "f1", "left", "r1", "p2", "c1", "p1"}},
      {"pending", with([](JobFilter& f) { f.status = JobStatus::Pending; }), {"p2", "p1"}},
      {"complete reads the archive only", with([](JobFilter& f) { f.status = JobStatus::Complete; }), {"c1"}},
      {"failed", with([](JobFilter& f) { f.status = JobStatus::Failed; }), {"f2", "f1"}},
      {"hostile queue name", with([&](JobFilter& f) { f.queue = hostile; }), {"p1"}},
      {"task", with([](JobFilter& f) { f.task_name = "mail"; }), {"p2"}},
      {"metadata wildcards are literal", with([](JobFilter& f) { f.metadata_like = "50%_off"; }), {"p1"}},
      {"error wildcards are literal", with([](JobFilter& f) { f.error_like = "100% _bad_"; }), {"f1"}},
      {"error absent never matches", with([](JobFilter& f) { f.error_like = ""; }), {"f2", "f1"}},
      {"creation bounds are inclusive", with([](JobFilter& f) {
         // The bounds are exactly the instants of p2 and c1 (20) and of left (40), so an exclusive
         // comparison at either end would lose a row.
         f.created_after = 20;
         f.created_before = 40;
       }),
       {"left", "r1", "p2", "c1"}},
      {"namespace", with([](JobFilter& f) { f.namespace_ = "a"; }), {"left", "p2", "c1", "p1"}},
      {"all at once", with([](JobFilter& f) {
         // Status leaves p1 and p2, the task name drops p2, and the remaining conditions must
         // still let p1 through.
         f.status = JobStatus::Pending;
         f.task_name = "t";
         f.metadata_like = "off";
         f.created_after = 5;
         f.namespace_ = "a";
       }),
       {"p1"}},
      {"nothing matches", with([](JobFilter& f) { f.queue = "q'"; }), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed(c.filter), c.expected) << c.name;
    // In the namespace case a page of two ends on p2 at instant 20, and the next one must resume
    // at c1 of that same instant.
    EXPECT_EQ(walk_pages(c.filter, 2), c.expected) << c.name << " (keyset)";
  }

  // SQLite's LIKE ignores the case of ASCII letters; PostgreSQL's and the
  // Redis match do not.
  JobFilter upper;
  upper.metadata_like = "ABC";
  const std::vector<std::string> by_case = postgres() || on_redis() ? std::vector<std::string>{"r1"}
                                                                    : std::vector<std::string>{"r1", "c1"};
  EXPECT_EQ(listed(upper), by_case);

  // An empty filter reaches live and archived rows alike, so both sources are checked for leaving
  // out the bytes that put stored.
  auto jobs = storage_list_jobs_filtered(backend(), {}, 100, 0);
  ASSERT_TRUE(jobs.ok());
  for (const Job& job : *jobs) {
    EXPECT_TRUE(job.payload.empty()) << job.id;
    EXPECT_FALSE(job.result.has_value()) << job.id;
  }
}

TEST_P(StorageListings, OffsetPagesCutTheMergedList) {
  // Live rows take the even instants 100 to 108 and archived rows the odd ones 101 to 109, so
  // neighbours in the merged list come from different places and an offset applied to each place
  // separately would give another page.
  for (int i = 0; i < 5; ++i) {
    put({.id = "live" + std::to_string(i), .created_at = 100 + 2 * i});
    put({.place = JobPlace::Archived, .id = "old" + std::to_string(i), .status = JobStatus::Complete,
         .created_at = 101 + 2 * i, .completed_at = 500});
  }
  // Newest first: old4 (109), live4 (108), old3 (107), live3 (106), old2 (105) ...
  EXPECT_EQ(listed({}, 2, 3), (std::vector<std::string>{"live3", "old2"}));
  // Ten rows exist: skipping nine leaves one, fewer than the limit, and skipping ten below leaves
  // none.
  EXPECT_EQ(listed({}, 3, 9), (std::vector<std::string>{"live0"}));
  // A limit of zero means no rows, not an unlimited read.
  EXPECT_TRUE(listed({}, 0, 0).empty());
  EXPECT_TRUE(listed({}, 5, 10).empty());
  JobFilter complete;
  complete.status = JobStatus::Complete;
  // The offset counts matching rows: old4 is skipped, then old3 and old2 are returned.
  EXPECT_EQ(listed(complete, 2, 1), (std::vector<std::string>{"old3", "old2"}));
}

// Many rows share one instant, live and archived, with rows of another
// namespace whose ids sort between them: every page continues exactly where
// the last one stopped, and the cursor's OR never lets a row of the other
// namespace in.
TEST_P(StorageListings, KeysetPagesAcrossEqualInstantsLoseAndRepeatNothing) {
  std::vector<std::string> expected;
  for (const char c : std::string("khgfedcba")) {
    const std::string id(1, c);
    // Archives a (0), d (3) and g (6) and leaves the others live, such as k (10 % 3 = 1), so
    // archived ids lie between live ones and the merge has to go by descending id.
    const bool archived = (c - 'a') % 3 == 0;
    put({.place = archived ? JobPlace::Archived : JobPlace::Live, .id = id,
         .status = archived ? JobStatus::Complete : JobStatus::Pending, .created_at = 500, .ns = "mine",
         .completed_at = archived ? std::optional<std::int64_t>{900} : std::nullopt});
    put({.id = id + "x", .created_at = 500, .ns = "theirs"});
    expected.push_back(id);
  }
  // One row on each side of the shared instant makes the walk enter the group from a newer row and
  // leave it for an older one.
  put({.id = "newest", .created_at = 600, .ns = "mine"});
  put({.id = "oldest", .created_at = 100, .ns = "mine"});
  expected.insert(expected.begin(), "newest");
  expected.push_back("oldest");

  JobFilter mine;
  mine.namespace_ = "mine";
  // The expected list has eleven rows: 11 fills one page exactly, 12 leaves it short, and the
  // smaller sizes break inside the group at 500.
  for (const std::int64_t page_size : {1, 2, 3, 4, 11, 12}) {
    EXPECT_EQ(walk_pages(mine, page_size), expected) << page_size;
  }
  JobFilter pending = mine;
  // Removes the archived g, d and a from the group, so the cursor has to work together with a
  // status condition.
  pending.status = JobStatus::Pending;
  EXPECT_EQ(walk_pages(pending, 2),
            (std::vector<std::string>{"newest", "k", "h", "f", "e", "c", "b", "oldest"}));

  // The position itself and everything before it are never returned again.
  auto after_e = storage_list_jobs_filtered_after(backend(), mine, 100, PagePosition{500, "e"});
  // Of the rows that follow e, d and a are archived while c and b are live, so the position has to
  // cut both places at the same point.
  EXPECT_EQ(ids(after_e), (std::vector<std::string>{"d", "c", "b", "a", "oldest"}));
  EXPECT_TRUE(ids(storage_list_jobs_filtered_after(backend(), mine, 0, std::nullopt)).empty());
}

TEST_P(StorageListings, ArchiveListingsGoByCompletionWithinTheNamespace) {
  for (const char c : std::string("abcdef")) {
    // Creation falls from 100 for a to 95 for f, which would list a to f in letter order. By
    // completion a leads at 300, and the others tie at 200 and go by descending id.
    put({.place = JobPlace::Archived, .id = std::string(1, c), .status = JobStatus::Complete,
         .created_at = 100 - (c - 'a'), .ns = "mine", .completed_at = c == 'a' ? 300 : 200});
    put({.place = JobPlace::Archived, .id = std::string(1, c) + "x", .status = JobStatus::Failed,
         .created_at = 1, .ns = "theirs", .completed_at = 200});
  }
  // Newest by creation, but live: it must be missing from the archive listings, including the
  // count of 12 over both namespaces.
  put({.id = "live", .created_at = 999, .ns = "mine"});
  const std::vector<std::string> expected{"a", "f", "e", "d", "c", "b"};
  EXPECT_EQ(ids(storage_list_archived(backend(), 100, 0, "mine")), expected);
  EXPECT_EQ(ids(storage_list_archived(backend(), 2, 2, "mine")), (std::vector<std::string>{"e", "d"}));
  EXPECT_EQ(ids(storage_list_archived(backend(), 100, 0, std::nullopt)).size(), 12u);

  for (const std::int64_t page_size : {1, 2, 4, 6}) {
    std::vector<std::string> walked;
    std::optional<PagePosition> after;
    for (int page = 0; page < 20; ++page) {
      auto jobs = storage_list_archived_after(backend(), page_size, after, "mine");
      ASSERT_TRUE(jobs.ok());
      if (jobs->empty()) break;
      for (const Job& job : *jobs) walked.push_back(job.id);
      // This position holds the completion instant, where the job listing's holds the creation
      // instant, so a position from one listing does not fit the other.
      after = PagePosition{*jobs->back().completed_at, jobs->back().id};
    }
    EXPECT_EQ(walked, expected) << page_size;
  }
  EXPECT_TRUE(ids(storage_list_archived_after(backend(), 0, std::nullopt, "mine")).empty());
}

TEST_P(StorageListings, StatisticsAddTheLiveAndArchivedCountsOfEachStatus) {
  // An empty store answers with zeros and an empty map, not an error. These checks have to run
  // before the first put.
  EXPECT_EQ(*storage_stats(backend(), std::nullopt), QueueStats{});
  EXPECT_TRUE(storage_stats_all_queues(backend(), std::nullopt)->empty());
  EXPECT_EQ(*storage_count_pending_by_queue(backend(), "q"), 0);

  put({.id = "p1", .ns = "a"});
  put({.id = "p2", .created_at = 9'999'999'999'999});  // due far ahead: still pending
  put({.id = "p3", .queue = "other", .ns = "a"});
  put({.id = "r1", .status = JobStatus::Running, .ns = "a"});
  put({.id = "left", .status = JobStatus::Complete, .ns = "a"});  // finished, not yet swept
  // A Redis record names its status: none holds a number this build does not know.
  if (!on_redis()) put({.id = "odd", .status = static_cast<JobStatus>(7), .queue = "strange", .ns = "a"});
  put({.place = JobPlace::Archived, .id = "c1", .status = JobStatus::Complete, .ns = "a"});
  put({.place = JobPlace::Archived, .id = "c2", .status = JobStatus::Complete, .ns = "a"});
  put({.place = JobPlace::Archived, .id = "f1", .status = JobStatus::Failed, .queue = "other", .ns = "b"});
  put({.place = JobPlace::Archived, .id = "d1", .status = JobStatus::Dead});
  put({.place = JobPlace::Archived, .id = "x1", .status = JobStatus::Cancelled, .ns = "a"});

  // Counts over every namespace read Redis's archive sets, where each
  // outcome puts its job: a finished job left among the active keys, which
  // no Redis operation leaves, counts once archive_old_jobs moves it. A
  // namespace's counts read the records, and count it where it is.
  const std::int64_t left = on_redis() ? 0 : 1;
  // The numbers stand for pending, running, completed, failed, dead and cancelled. Namespace "a"
  // below loses p2 and d1, which have no namespace, and f1, which belongs to "b".
  EXPECT_EQ(*storage_stats(backend(), std::nullopt), (QueueStats{3, 1, 2 + left, 1, 1, 1}));
  EXPECT_EQ(*storage_stats(backend(), "a"), (QueueStats{2, 1, 3, 0, 0, 1}));
  EXPECT_EQ(*storage_stats(backend(), "none"), QueueStats{});
  EXPECT_EQ(*storage_stats_by_queue(backend(), "q", "a"), (QueueStats{1, 1, 3, 0, 0, 1}));

  // The queue "strange" holds just the row with status 7: the queue is listed, but its row adds to
  // none of the counts.
  std::unordered_map<std::string, QueueStats> every{
      {"q", {2, 1, 2 + left, 0, 1, 1}}, {"other", {1, 0, 0, 1, 0, 0}}, {"strange", {}}};
  std::unordered_map<std::string, QueueStats> in_a{
      {"q", {1, 1, 3, 0, 0, 1}}, {"other", {1, 0, 0, 0, 0, 0}}, {"strange", {}}};
  if (on_redis()) {
    every.erase("strange");
    in_a.erase("strange");
  }
  EXPECT_EQ(*storage_stats_all_queues(backend(), std::nullopt), every);
  EXPECT_EQ(*storage_stats_all_queues(backend(), "a"), in_a);

  // Every namespace, future jobs included, the archive never.
  EXPECT_EQ(*storage_count_pending_by_queue(backend(), "q"), 2);
  EXPECT_EQ(*storage_count_pending_by_queue(backend(), "other"), 1);
}

DROVEK_STORAGE_SUITE(StorageListings);

}  // namespace
}  // namespace drovek
