/*
 * Covers retention from settings to deleted rows. The RetentionWindows tests need no database:
 * they check how windows are resolved and how the notice words them. The RetentionStep tests seed
 * rows of known age, run the purge step or its dry run, and compare which rows are left. The step
 * works under a lock shared through storage, and the scheduler that holds it also publishes the
 * windows in force as a JSON setting, which read_effective_retention later reads back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/scheduler/maintenance_retention.hpp"
#include "core/scheduler/retention.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/retention_json.hpp"
#include "core/time.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

constexpr std::int64_t kHour = 3'600'000;

TEST(RetentionWindows, ResolveFromConfigFallbackOrDefaults) {
  // The order is archived jobs, dead letters, task logs, task metrics, job errors: 7, 30, 3, 7 and
  // 7 days in milliseconds.
  const RetentionConfig defaults{604'800'000, 2'592'000'000, 259'200'000, 604'800'000, 604'800'000};
  // A config, even an empty one, shuts out both fallback and defaults. Without one the fallback
  // fills all five windows, and with neither the defaults apply. Negative means no window, while 0
  // stays a window of zero length. So {-1, 10, none, 0, -5} with fallback 5000 becomes {none, 10,
  // none, 0, none}: the 5000 is not used to fill the gap.
  const struct {
    std::optional<RetentionConfig> config;
    std::optional<std::int64_t> fallback;
    RetentionConfig expected;
  } cases[] = {
      {std::nullopt, std::nullopt, defaults},
      {std::nullopt, 0, {0, 0, 0, 0, 0}},
      {std::nullopt, 5000, {5000, 5000, 5000, 5000, 5000}},
      {std::nullopt, -1, {}},
      {RetentionConfig{-1, 10, std::nullopt, 0, -5}, 5000, {std::nullopt, 10, std::nullopt, 0, std::nullopt}},
      {RetentionConfig{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const RetentionConfig got = resolve_retention_windows(c.config, c.fallback);
    // Comparing the JSON text checks all five windows at once and tells an unset one from 0.
    EXPECT_EQ(retention_windows_to_json(got), retention_windows_to_json(c.expected));
  }
}

TEST(RetentionWindows, NoticeNamesEachWindowWithItsCutoff) {
  // The text uses the largest unit that divides the duration evenly. 90,000 ms is no whole number
  // of minutes and so reads 90s, 1500 ms is no whole number of seconds and stays in ms, and 0
  // divides by a day and reads 0d.
  const struct {
    std::int64_t ms;
    const char* text;
  } durations[] = {{0, "0d"}, {604'800'000, "7d"}, {3'600'000, "1h"}, {120'000, "2m"}, {90'000, "90s"}, {1500, "1500ms"}};
  for (const auto& d : durations) EXPECT_EQ(retention_duration_text(d.ms), d.text) << d.ms;

  // 2026-01-15 12:00:00.250 UTC.
  const std::int64_t now = 1'768'478'400'250;
  // Each cutoff is now less the window: 30 days before 15 January gives 16 December, with the 250
  // ms kept.
  const std::string notice =
      retention_notice_text("default", resolve_retention_windows(std::nullopt, std::nullopt), now);
  EXPECT_EQ(notice,
            "retention is ON by default for namespace 'default': history is auto-deleted on the recommended windows "
            "below. Set explicit windows, or pass an empty retention config to disable.\n"
            "  archived_jobs: delete after 7d (cutoff 2026-01-08T12:00:00.250+00:00)\n"
            "  dead_letter: delete after 30d (cutoff 2025-12-16T12:00:00.250+00:00)\n"
            "  task_metrics: delete after 7d (cutoff 2026-01-08T12:00:00.250+00:00)\n"
            "  job_errors: delete after 7d (cutoff 2026-01-08T12:00:00.250+00:00)\n"
            "  task_logs: delete after 3d (cutoff 2026-01-12T12:00:00.250+00:00)");
  // Two edges, both with now at 0. A 1000 ms window gives a cutoff before 1970, printed without a
  // fraction because its milliseconds are zero. The largest window gives a cutoff no calendar date
  // can show, so it is printed as a plain millisecond count.
  const std::string far = retention_notice_text("ns", RetentionConfig{std::nullopt, 1000, std::nullopt, std::nullopt,
                                                                      std::numeric_limits<std::int64_t>::max()},
                                                0);
  EXPECT_NE(far.find("dead_letter: delete after 1s (cutoff 1969-12-31T23:59:59+00:00)"), std::string::npos) << far;
  EXPECT_NE(far.find("(cutoff -9223372036854775807ms)"), std::string::npos) << far;
}

class RetentionStep : public testing::SchedulerHarness {
 protected:
  // One row in each purged table, `age` ms old.
  void seed(const std::string& id, std::int64_t age) {
    // The age goes into the column each table is purged by: completed_at, failed_at, logged_at or
    // recorded_at. The archived row has created_at and scheduled_at at 0, so a purge that went by
    // either of those would take the new rows too.
    const std::string t = std::to_string(now_ - age);
    exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
         "completed_at, retry_count, max_retries, timeout_ms, cancel_requested) VALUES ('" + id +
         "', 'q', 't', X'', 2, 0, 0, 0, " + t + ", 0, 3, 1000, 0)");
    exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at) VALUES ('" +
         id + "', 'o', 'q', 't', X'', 0, " + t + ")");
    exec("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES ('" + id +
         "', 'j', 't', 'info', 'm', " + t + ")");
    exec("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES ('" + id +
         "', 't', 'j', 1, " + t + ")");
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('" + id + "', 'j', 1, 'e', " + t +
         ")");
  }

  // Lists the ids left in each table, with tables in a fixed order and ids sorted, so that whole
  // strings can be compared. An emptied table shows nothing after its colon, and the space that
  // ends each list lets a search match a list to its end.
  std::string survivors() {
    std::string out;
    for (const char* table : {"archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"})
      out += std::string(table) + ":" + scalar(std::string("SELECT group_concat(id, ',') FROM (SELECT id FROM ") +
                                               table + " ORDER BY id)") + " ";
    return out;
  }

  std::shared_ptr<SchedulerState> scheduler(const std::string& id, SchedulerConfig config) {
    auto state = make_state({"q"}, std::move(config));
    // The id is what tells two schedulers apart when they compete for the lock over the same
    // storage.
    state->scheduler_id = id;
    return state;
  }

  // Read once per test, so the seeded ages and the time handed to the step refer to the same
  // instant.
  const std::int64_t now_ = drovek::now_ms();
};

TEST_F(RetentionStep, HolderPurgesRowsOlderThanEachWindowAndPublishes) {
  SchedulerConfig config;
  // Task logs are kept longer than the rest.
  config.retention = RetentionConfig{kHour, kHour, 3 * kHour, kHour, kHour};
  // Two hours is past the one-hour windows but inside the three hours for task logs, so this row
  // should remain in task_logs alone.
  seed("old", 2 * kHour);
  seed("new", kHour / 2);
  auto holder = scheduler("holder", config);
  auto other = scheduler("other", config);

  auto ran = run_retention_step(*holder, now_);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(survivors(), "archived_jobs:new dead_letter:new task_logs:new,old task_metrics:new job_errors:new ");
  auto published = storage_get_setting(storage(), "retention:effective:default");
  ASSERT_TRUE(published.ok() && published->has_value());
  // The whole text is compared, so key order counts too. With no namespace set, both the document
  // and the setting's key say "default".
  EXPECT_EQ(**published, R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":)" +
                             std::to_string(now_) +
                             R"(,"windows":{"archived_jobs_ttl_ms":3600000,"dead_letter_ttl_ms":3600000,)"
                             R"("task_logs_ttl_ms":10800000,"task_metrics_ttl_ms":3600000,"job_errors_ttl_ms":3600000}})");

  // While the holder's lock lives, another scheduler neither purges nor
  // publishes.
  seed("old2", 2 * kHour);
  auto skipped = run_retention_step(*other, now_ + 1);
  ASSERT_TRUE(skipped.ok());
  // Finding the lock taken is no error: the step succeeds and reports false.
  EXPECT_FALSE(*skipped);
  EXPECT_NE(survivors().find("archived_jobs:new,old2 "), std::string::npos);
  // A publication by the other scheduler would show here, since its reported_at would be now_ + 1.
  EXPECT_EQ(**storage_get_setting(storage(), "retention:effective:default"), **published);

  // The holder keeps its lock by extending it.
  ASSERT_TRUE(*run_retention_step(*holder, now_));
  EXPECT_EQ(survivors(), "archived_jobs:new dead_letter:new task_logs:new,old,old2 task_metrics:new job_errors:new ");
}

TEST_F(RetentionStep, DefaultedWindowsArePublishedAsSuch) {
  seed("month-old", 8LL * 24 * kHour);
  // No retention in the config, so the default windows apply and the document must say so with
  // "defaulted":true.
  auto state = scheduler("solo", SchedulerConfig{});
  // Set before the step runs, because the namespace goes into the document and ends the key it is
  // stored under.
  state->namespace_ = "tenant";
  ASSERT_TRUE(*run_retention_step(*state, now_));
  // Seven-day windows take the 8-day-old rows, except the 30-day dead letters.
  EXPECT_EQ(survivors(), "archived_jobs: dead_letter:month-old task_logs: task_metrics: job_errors: ");
  auto published = storage_get_setting(storage(), "retention:effective:tenant");
  ASSERT_TRUE(published.ok() && published->has_value());
  EXPECT_NE((**published).find(R"("enabled":true,"defaulted":true,"namespace":"tenant")"), std::string::npos);
}

TEST_F(RetentionStep, PublishedDocumentReadsBackCanonicalOrNotAtAll) {
  const StorageBackend backend = storage();
  // With nothing published yet the read succeeds and holds no value.
  auto nothing = read_effective_retention(backend, std::nullopt);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  // Reading rebuilds the text in place of returning what was stored: keys take a fixed order,
  // unknown ones are dropped, and windows that were left out appear as null.
  const std::string canonical =
      R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":5,"windows":{"archived_jobs_ttl_ms":null,)"
      R"("dead_letter_ttl_ms":7,"task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})";
  // Shuffled keys, unknown keys and trailing white space are accepted. An absent namespace, a key
  // given twice at either level, text after the closing brace and plain non-JSON each make the
  // document unreadable.
  const struct {
    const char* stored;
    bool readable;
  } cases[] = {
      {R"({"windows":{"dead_letter_ttl_ms":7,"extra":1},"reported_at":5,"extra":[1,{"a":2}],"namespace":"default",)"
       R"("defaulted":false,"enabled":true} )" "\n\t",
       true},
      {R"({"enabled":true,"defaulted":false,"reported_at":5,"windows":{}})", false},
      {R"({"enabled":true,"enabled":true,"defaulted":false,"namespace":"default","reported_at":5,"windows":{}})", false},
      {R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":5,"windows":{}} x)", false},
      {R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":5,)"
       R"("windows":{"dead_letter_ttl_ms":1,"dead_letter_ttl_ms":2}})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage_set_setting(backend, "retention:effective:default", c.stored).ok());
    auto read = read_effective_retention(backend, std::nullopt);
    // An unreadable document is not an error either: the caller gets success without a value, the
    // same as if nothing had been published.
    ASSERT_TRUE(read.ok());
    if (c.readable) {
      ASSERT_TRUE(read->has_value()) << c.stored;
      EXPECT_EQ(**read, canonical);
    } else {
      EXPECT_FALSE(read->has_value()) << c.stored;
    }
  }
}

TEST_F(RetentionStep, DryRunReportCountsWithoutDeleting) {
  const StorageBackend backend = storage();
  seed("old", 2 * kHour);
  seed("new", kHour / 2);
  // The -1 for job errors is resolved to no window, just like the unset one for task logs. Only
  // the two-hour-old row is past the remaining one-hour windows, in three tables, hence the total
  // of 3.
  auto report = retention_dry_run_report(backend, RetentionConfig{kHour, kHour, std::nullopt, kHour, -1}, std::nullopt,
                                         std::string("ns"), now_);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(*report, R"({"enabled":true,"defaulted":false,"namespace":"ns","reference_time":)" + std::to_string(now_) +
                         R"(,"windows":{"archived_jobs_ttl_ms":3600000,"dead_letter_ttl_ms":3600000,)"
                         R"("task_logs_ttl_ms":null,"task_metrics_ttl_ms":3600000,"job_errors_ttl_ms":null},)"
                         R"("counts":{"archived_jobs":1,"dead_letter":1,"task_logs":0,"task_metrics":1,"job_errors":0},)"
                         R"("total":3})");
  // An empty config turns retention off, so nothing is counted, and a namespace that is not given
  // is reported as "default".
  auto off = retention_dry_run_report(backend, RetentionConfig{}, std::nullopt, std::nullopt, now_);
  ASSERT_TRUE(off.ok());
  EXPECT_NE(off->find(R"({"enabled":false,"defaulted":false,"namespace":"default")"), std::string::npos);
  EXPECT_NE(off->find(R"("total":0})"), std::string::npos);
  EXPECT_EQ(survivors(), "archived_jobs:new,old dead_letter:new,old task_logs:new,old task_metrics:new,old "
                         "job_errors:new,old ");
}

}  // namespace
}  // namespace drovek::scheduler
