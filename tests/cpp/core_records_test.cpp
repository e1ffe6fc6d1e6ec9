/*
 * Checks how stored numbers and text turn into the job and topic enums and back, how paging picks
 * entries, and how a request becomes a new job. The helpers are plain functions, so each test
 * compares results directly and shares no state with the others. A stored value that is not
 * recognised falls back to a default, while an unknown status name is an error.
 */
#include <gtest/gtest.h>

#include "core/storage/job.hpp"
#include "core/storage/records.hpp"

namespace drovek {
namespace {

TEST(CoreRecordsTest, StoredValuesConvert) {
  EXPECT_EQ(job_status_from_int(5), JobStatus::Cancelled);
  EXPECT_EQ(job_status_from_int(0), JobStatus::Pending);
  EXPECT_EQ(job_status_from_int(7), JobStatus::Pending);
  EXPECT_EQ(job_status_from_int(-1), JobStatus::Pending);
  // The low 32 bits of this value are 1, the number of Running, so a cast to a narrower integer
  // before the range check would give Running instead of the fallback.
  EXPECT_EQ(job_status_from_int(int64_t{1} << 32 | 1), JobStatus::Pending);
  EXPECT_TRUE(flag_from_int(2));
  EXPECT_FALSE(flag_from_int(0));
  EXPECT_EQ(topic_mode_from_text("log"), TopicMode::Log);
  // Log is matched exactly: a different case or one trailing space already gives Fanout.
  for (const char* text : {"fanout", "Log", "LOG", "", "log "}) {
    EXPECT_EQ(topic_mode_from_text(text), TopicMode::Fanout) << text;
  }
  EXPECT_EQ(topic_mode_text(TopicMode::Log), "log");
  EXPECT_EQ(topic_mode_text(TopicMode::Fanout), "fanout");
}

TEST(CoreRecordsTest, StatusNamesInBothForms) {
  const char* names[] = {"Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"};
  const char* lower[] = {"pending", "running", "complete", "failed", "dead", "cancelled"};
  for (int i = 0; i < 6; ++i) {
    const auto status = static_cast<JobStatus>(i);
    EXPECT_EQ(job_status_name(status), names[i]);
    EXPECT_EQ(job_status_lower_name(status), lower[i]);
    auto back = job_status_from_name(names[i]);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, status);
  }
  // The lower-case form is for output; it does not parse back.
  EXPECT_FALSE(job_status_from_name("pending").ok());
}

TEST(CoreRecordsTest, OffsetAndLimitPaging) {
  const std::vector<int> three = {1, 2, 3};
  EXPECT_EQ(page_entries(three, 0, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(page_entries(three, 1, 10), (std::vector<int>{2, 3}));
  EXPECT_TRUE(page_entries(three, 3, 2).empty());
  EXPECT_TRUE(page_entries(three, 99, 2).empty());
  EXPECT_TRUE(page_entries(three, 0, 0).empty());
  EXPECT_TRUE(page_entries(three, 0, -1).empty());
  // Offset plus limit would overflow here, so the page has to end at the one entry left after
  // offset 2.
  EXPECT_EQ(page_entries(three, 2, INT64_MAX), (std::vector<int>{3}));
}

TEST(CoreRecordsTest, CursorFilterKeepsKeysStrictlyBefore) {
  // The input order is kept. "ba" is dropped because a key that extends the cursor sorts after it.
  EXPECT_EQ(keys_before_cursor({"a", "b", "aa", "ba", ""}, "b"), (std::vector<std::string>{"a", "aa", ""}));
  // Bytes compare unsigned: a high byte sorts after ASCII.
  EXPECT_FALSE(key_before_cursor("\xc3\xa9", "z"));
  EXPECT_TRUE(key_before_cursor("z", "\xc3\xa9"));
}

TEST(CoreJobNewTest, BuildsAPendingJobFromTheRequest) {
  NewJob request;
  request.queue = "q";
  request.task_name = "t";
  request.payload = {1, 2};
  request.priority = 4;
  request.max_retries = 2;
  request.timeout_ms = 1000;
  request.scheduled_at = 55;
  request.metadata = "{}";
  request.expires_at = 99;
  Job first = job_new(request);
  EXPECT_EQ(first.status, JobStatus::Pending);
  EXPECT_FALSE(first.has_deps);
  EXPECT_EQ(first.payload, (Bytes{1, 2}));
  EXPECT_EQ(first.metadata, "{}");
  EXPECT_EQ(first.expires_at, 99);
  EXPECT_EQ(first.scheduled_at, 55);
  EXPECT_FALSE(first.unique_key || first.notes || first.namespace_ || first.debounce_key || first.result_ttl_ms);
  EXPECT_FALSE(first.started_at || first.completed_at || first.result || first.error || first.progress);
  EXPECT_GT(first.created_at, 0);

  request.depends_on = {"a", "b"};
  Job second = job_new(request);
  EXPECT_TRUE(second.has_deps);
  // Ids must rise even when both jobs are made within the same millisecond.
  EXPECT_LT(first.id, second.id);
  EXPECT_EQ(second.id.size(), 36u);
}

}  // namespace
}  // namespace drovek
