/*
 * Checks three histories kept about tasks: log lines, metrics and job errors, read back through
 * filters. Small helpers write a record or run a query; a failed query becomes a test failure and
 * an empty list, so the tests can compare plain vectors. Messages and wall times serve as names
 * for the records, which makes an expected result a short ordered list. Metrics and errors are not
 * written directly but arise from completing a job or failing an attempt.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dispatch/outcomes.hpp"
#include "core/storage/dispatch/task_records.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobPlace;
using testing::new_job;
using Namespace = std::optional<std::string>;

// As the start of a window this excludes no record, so a query that passes it is limited by its
// other filters alone.
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();

// Records stamped in one millisecond have no order between them, so each
// write that a test orders against another waits for the clock to move.
void next_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

bool is_uuid_v7(const std::string& id) {
  // The length is tested first, which keeps the fixed indexes in range. Index 14 is the version
  // digit; the remaining digits and the variant are not examined.
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-' && id[14] == '7';
}

class StorageTaskRecords : public testing::StorageTest {
 protected:
  void log(const std::string& job_id, const std::string& task, const std::string& level, const std::string& message,
           const Namespace& ns, const std::optional<std::string>& extra = std::nullopt) {
    const Status written = storage_write_task_log(backend(), job_id, task, level, message, extra, ns);
    // ASSERT ends this helper and not the calling test, which runs on with the line missing and
    // the failure recorded.
    ASSERT_TRUE(written.ok()) << written.error().to_string();
  }

  std::vector<TaskLogRecord> logs_of(const std::string& job_id, const Namespace& ns) {
    auto lines = storage_get_task_logs(backend(), job_id, ns);
    EXPECT_TRUE(lines.ok()) << lines.error().to_string();
    return lines.ok() ? *lines : std::vector<TaskLogRecord>{};
  }

  std::vector<TaskLogRecord> query(const TaskLogQuery& q) {
    auto lines = storage_query_task_logs(backend(), q);
    EXPECT_TRUE(lines.ok()) << lines.error().to_string();
    return lines.ok() ? *lines : std::vector<TaskLogRecord>{};
  }

  // The task filter borrows the Namespace alias merely as an optional string; an absent value
  // there, or for the namespace, leaves that filter out.
  std::vector<TaskMetricRecord> metrics(const Namespace& task, std::int64_t since, const Namespace& ns) {
    auto found = storage_get_metrics(backend(), task, since, ns);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    return found.ok() ? *found : std::vector<TaskMetricRecord>{};
  }

  std::vector<JobError> errors_of(const std::string& job_id, const Namespace& ns) {
    auto found = storage_get_job_errors(backend(), job_id, ns);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    return found.ok() ? *found : std::vector<JobError>{};
  }

  // A job of the task and namespace run to completion in `wall_ns`: its
  // success metric carries the job's namespace.
  void succeed(const std::string& task, const Namespace& ns, std::uint64_t wall_ns) {
    // The queue is named after the wall time, 11 giving "q-11", so calls with different times use
    // separate queues and the claim below cannot pick up an earlier job.
    NewJob request = new_job("q-" + std::to_string(wall_ns));
    request.task_name = task;
    request.namespace_ = ns;
    const Job job = store(request);
    claim(request.queue, ns);
    const Status done = storage_complete_jobs(backend(), {{job.id, task, std::nullopt, wall_ns}}, ns);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  void fail(const std::string& job_id, const std::string& task, std::int32_t attempt, const std::string& error,
            const Namespace& ns, std::int64_t wall_ns = 0) {
    // The retry time is the greatest possible, so a retried job does not become due during the
    // test. The braces take the error before the attempt, the reverse of this helper's parameters.
    auto stored = storage_fail_attempt(backend(), {job_id, task, error, attempt, wall_ns},
                                       RetryAt{std::numeric_limits<std::int64_t>::max()}, ns);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  }
};

std::vector<std::string> messages(const std::vector<TaskLogRecord>& lines) {
  std::vector<std::string> out;
  for (const TaskLogRecord& line : lines) out.push_back(line.message);
  return out;
}

std::vector<std::int64_t> wall_times(const std::vector<TaskMetricRecord>& found) {
  std::vector<std::int64_t> out;
  for (const TaskMetricRecord& metric : found) out.push_back(metric.wall_time_ns);
  return out;
}

TEST_P(StorageTaskRecords, LogsComeBackInTimeOrderWithinTheFiltersGiven) {
  log("j1", "mail", "info", "m1", "a");
  next_millisecond();
  log("j1", "mail", "info", "m2", std::nullopt);
  next_millisecond();
  log("j2", "mail", "info", "m3", "b");
  next_millisecond();
  log("j1", "sms", "INFO", "m4", "a");
  next_millisecond();
  log("j1", "mail", "error", "m5", "a");

  // One job's lines, oldest first; a namespace never matches a line without one.
  EXPECT_EQ(messages(logs_of("j1", std::nullopt)), (std::vector<std::string>{"m1", "m2", "m4", "m5"}));
  EXPECT_EQ(messages(logs_of("j1", "a")), (std::vector<std::string>{"m1", "m4", "m5"}));
  EXPECT_TRUE(logs_of("j1", "b").empty());
  EXPECT_TRUE(logs_of("missing", std::nullopt).empty());

  struct Case {
    const char* name;
    TaskLogQuery query;
    std::vector<std::string> expected;  // newest first
  };
  // The query fields are task, level, start, limit and namespace. With all filters set just m1 is
  // left: m2 has no namespace, m3 is in "b", m4 is for "sms" and m5 is an error.
  const std::vector<Case> cases = {
      {"no filter", {std::nullopt, std::nullopt, kEarliest, 100, std::nullopt}, {"m5", "m4", "m3", "m2", "m1"}},
      {"namespace", {std::nullopt, std::nullopt, kEarliest, 100, "a"}, {"m5", "m4", "m1"}},
      {"task", {"mail", std::nullopt, kEarliest, 100, std::nullopt}, {"m5", "m3", "m2", "m1"}},
      {"level, case kept", {std::nullopt, "info", kEarliest, 100, std::nullopt}, {"m3", "m2", "m1"}},
      {"every filter", {"mail", "info", kEarliest, 100, "a"}, {"m1"}},
      {"filters matching nothing together", {"sms", "info", kEarliest, 100, "a"}, {}},
      {"unknown namespace", {std::nullopt, std::nullopt, kEarliest, 100, "c"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(messages(query(c.query)), c.expected) << c.name;
}

TEST_P(StorageTaskRecords, LogWindowIncludesItsStartAndLimitKeepsTheNewest) {
  for (const char* message : {"m1", "m2", "m3", "m4", "m5"}) {
    log("j", "t", "info", message, "ns");
    // The pause gives the five lines distinct times, on which both the order and the window cases
    // below rely.
    next_millisecond();
  }
  const std::vector<TaskLogRecord> lines = logs_of("j", std::nullopt);
  ASSERT_EQ(lines.size(), 5u);
  // The middle line's time serves as a window start: taken as it is, m3 is included; one
  // millisecond more leaves it out while m4, written at least that much later, remains.
  const std::int64_t third = lines[2].logged_at;

  struct Case {
    const char* name;
    std::int64_t since;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // The largest limit and the latest start are passed as they are, so a store that adds to either
  // could overflow; the limit must return all five lines and the start none.
  const std::vector<Case> cases = {
      {"start at a line's instant", third, 100, {"m5", "m4", "m3"}},
      {"one past it", third + 1, 100, {"m5", "m4"}},
      {"limit", kEarliest, 2, {"m5", "m4"}},
      {"limit 0", kEarliest, 0, {}},
      {"limit past the rows", kEarliest, std::numeric_limits<std::int64_t>::max(), {"m5", "m4", "m3", "m2", "m1"}},
      {"window ahead of now", now_ms() + 3'600'000, 100, {}},
      {"latest instant", std::numeric_limits<std::int64_t>::max(), 100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages(query({std::nullopt, std::nullopt, c.since, c.limit, "ns"})), c.expected) << c.name;
  }
}

TEST_P(StorageTaskRecords, LogLineReadsBackAsWritten) {
  const std::int64_t before = now_ms();
  log("j", "task", "warning", "no extra", std::nullopt);
  next_millisecond();
  log("j", "task", "warning", "empty extra", std::nullopt, "");
  next_millisecond();
  // In a raw string the escape stays as a backslash and five characters, and the spaces stay too,
  // so the text comes back equal only if the store does not parse and rewrite it.
  log("j", "task", "warning", "json extra", "ns", R"({"k": [1, "\u00e9"]})");
  const std::int64_t after = now_ms();

  const std::vector<TaskLogRecord> lines = logs_of("j", std::nullopt);
  ASSERT_EQ(lines.size(), 3u);
  // An empty extra is text, not absence.
  EXPECT_EQ(lines[0].extra, std::nullopt);
  EXPECT_EQ(lines[1].extra, std::optional<std::string>(""));
  EXPECT_EQ(lines[2].extra, std::optional<std::string>(R"({"k": [1, "\u00e9"]})"));
  for (const TaskLogRecord& line : lines) {
    EXPECT_TRUE(is_uuid_v7(line.id)) << line.id;
    EXPECT_EQ(line.job_id, "j");
    EXPECT_EQ(line.task_name, "task");
    EXPECT_EQ(line.level, "warning");
    EXPECT_GE(line.logged_at, before);
    EXPECT_LE(line.logged_at, after);
  }
  EXPECT_NE(lines[0].id, lines[1].id);
  // The same lines through the window query, which reads them alike.
  const std::vector<TaskLogRecord> newest_first = query({std::nullopt, std::nullopt, before, 10, std::nullopt});
  ASSERT_EQ(newest_first.size(), 3u);
  // Whole records are compared, so the two queries must agree on more than the message. One lists
  // oldest first and the other newest first, hence index 0 against 2.
  EXPECT_EQ(newest_first[0], lines[2]);
  EXPECT_EQ(newest_first[2], lines[0]);
}

TEST_P(StorageTaskRecords, MetricsComeBackNewestFirstWithinTaskNamespaceAndWindow) {
  succeed("a", "x", 11);
  next_millisecond();
  const Job other = store(new_job("plain"));
  fail(other.id, "b", 0, "boom", std::nullopt, 22);
  next_millisecond();
  succeed("a", "y", 33);
  next_millisecond();
  // No such job exists, yet the call must succeed and leave a metric: 44 heads the list below and
  // is found under the namespace "x" passed here.
  fail("no-such-job", "a", 0, "boom", "x", 44);
  // The outcomes above hold on Redis; their metrics have no store there yet.

  const std::vector<TaskMetricRecord> all = metrics(std::nullopt, kEarliest, std::nullopt);
  ASSERT_EQ(wall_times(all), (std::vector<std::int64_t>{44, 33, 22, 11}));
  EXPECT_FALSE(all[0].succeeded);
  EXPECT_TRUE(all[1].succeeded);
  EXPECT_EQ(all[2].task_name, "b");
  EXPECT_EQ(all[2].job_id, other.id);
  EXPECT_EQ(all[2].memory_bytes, 0);
  EXPECT_TRUE(is_uuid_v7(all[2].id)) << all[2].id;
  const std::int64_t third = all[1].recorded_at;

  struct Case {
    const char* name;
    Namespace task;
    std::int64_t since;
    Namespace ns;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"task", "a", kEarliest, std::nullopt, {44, 33, 11}},
      {"namespace", std::nullopt, kEarliest, "x", {44, 11}},
      {"task and namespace", "a", kEarliest, "y", {33}},
      {"task of another namespace", "b", kEarliest, "x", {}},
      {"start at a metric's instant", std::nullopt, third, std::nullopt, {44, 33}},
      {"one past it", std::nullopt, third + 1, std::nullopt, {44}},
      {"window ahead of now", std::nullopt, now_ms() + 3'600'000, std::nullopt, {}},
      {"latest instant", std::nullopt, std::numeric_limits<std::int64_t>::max(), std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wall_times(metrics(c.task, c.since, c.ns)), c.expected) << c.name;
}

TEST_P(StorageTaskRecords, JobErrorsComeByAttemptAndOnlyForTheNamespacesJob) {
  NewJob request = new_job("q");
  request.namespace_ = "a";
  const Job mine = store(request);
  // Written out of attempt order: the history is ordered by attempt, not by time.
  fail(mine.id, "task", 2, "third", "a");
  fail(mine.id, "task", 0, "first", "a");
  fail(mine.id, "task", 1, "second", "a");
  const Job plain = store(new_job("q"));
  fail(plain.id, "task", 0, "plain", std::nullopt);
  // Placed straight into the archive as dead, so the failure recorded next belongs to a job that
  // is no longer live; its errors must remain readable through the job's namespace.
  probe().put_job({.place = JobPlace::Archived, .id = "archived", .status = JobStatus::Dead, .namespace_ = "a", .completed_at = 1});
  fail("archived", "task", 0, "archived", "a");

  const std::vector<JobError> history = errors_of(mine.id, "a");
  ASSERT_EQ(history.size(), 3u);
  const std::vector<std::string> texts{"first", "second", "third"};
  for (std::size_t i = 0; i < history.size(); ++i) {
    // Attempts 0, 1 and 2 were written in the order 2, 0, 1, so an index equal to the attempt
    // shows the sort.
    EXPECT_EQ(history[i].attempt, static_cast<std::int32_t>(i));
    EXPECT_EQ(history[i].error, texts[i]);
    EXPECT_EQ(history[i].job_id, mine.id);
    EXPECT_TRUE(is_uuid_v7(history[i].id)) << history[i].id;
    EXPECT_GT(history[i].failed_at, 0);
  }

  struct Case {
    const char* name;
    std::string job_id;
    Namespace ns;
    std::size_t expected;
  };
  // A given namespace must equal the job's own, so the job without one is hidden from "a" and
  // shown when no namespace is asked for. A missing job gives an empty list, not a failed call.
  const std::vector<Case> cases = {
      {"no namespace reads every job", mine.id, std::nullopt, 3},
      {"another namespace's job", mine.id, "b", 0},
      {"a job without a namespace", plain.id, "a", 0},
      {"the same without a namespace", plain.id, std::nullopt, 1},
      {"an archived job of the namespace", "archived", "a", 1},
      {"an archived job of another", "archived", "b", 0},
      {"a missing job", "missing", "a", 0},
      {"a missing job, no namespace", "missing", std::nullopt, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(errors_of(c.job_id, c.ns).size(), c.expected) << c.name;
}

DROVEK_STORAGE_SUITE(StorageTaskRecords);

}  // namespace
}  // namespace drovek
