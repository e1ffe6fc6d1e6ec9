/*
 * Checks how a dead-letter entry becomes a job again and which entries are offered for automatic
 * retry. The fixture inserts entries by SQL, so that metadata, age and retry count can take values
 * that are awkward to reach through a real failure. A retry consumes the entry and creates a fresh
 * Pending job, while a refused retry changes neither table.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/storage/sqlite/dead_letter_retry.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

class SqliteDeadLetterRetry : public testing::SqliteBackendTest {
 protected:
  // `metadata_sql` and `namespace_sql` are pasted in as SQL expressions: pass NULL bare and a
  // string with its own single quotes, as in "'ns'". The id is quoted here.
  void entry(const std::string& id, const std::string& metadata_sql, const std::string& namespace_sql,
             std::int64_t failed_at = 1000, int dlq_retry_count = 0) {
    exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
         "metadata, notes, priority, max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count) VALUES ('" +
         id + "', 'orig', 'q', 't', X'0102', 'boom', 3, " + std::to_string(failed_at) + ", " + metadata_sql +
         ", 'a note', 7, 5, 1234, 99, " + namespace_sql + ", " + std::to_string(dlq_retry_count) + ")");
  }
};

TEST_F(SqliteDeadLetterRetry, NewJobCopiesTheEntryAndCountsTheRetry) {
  // Metadata nested far past the reader's limit is not read back as an
  // object: writing such a tree out again would overflow the stack.
  const std::string too_deep = "'{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}'";
  // The new count is the entry's `dlq_retry_count` column plus one: 1 gives 2, and the 7 inside
  // the first case's metadata is overwritten. Object keys come out sorted, and metadata that is
  // not a readable object is replaced by one holding just the count.
  const struct {
    std::string metadata_sql;
    const char* expected;
  } cases[] = {
      {R"('{"z":1,"a":{"y":2,"b":3},"__dlq_retry_count":7}')", R"({"__dlq_retry_count":2,"a":{"b":3,"y":2},"z":1})"},
      {"NULL", R"({"__dlq_retry_count":2})"},
      {"'[1,2]'", R"({"__dlq_retry_count":2})"},
      {"'not json'", R"({"__dlq_retry_count":2})"},
      {too_deep, R"({"__dlq_retry_count":2})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(n++);
    entry(id, c.metadata_sql, "'ns'", 1000, 1);
    auto job_id = sqlite_retry_dead(backend_, id, std::string("ns"));
    ASSERT_TRUE(job_id.ok()) << job_id.error().to_string();
    auto job = sqlite_get_job(backend_, *job_id, std::nullopt);
    ASSERT_TRUE(job.ok() && job->has_value());
    const Job& j = **job;
    // The message is cut to 80 characters because one case is over 400,000 characters long.
    EXPECT_EQ(j.metadata, c.expected) << c.metadata_sql.substr(0, 80);
    EXPECT_EQ(j.status, JobStatus::Pending);
    // The entry had used 3 retries; the new job starts from 0 and has its full allowance of 5
    // again.
    EXPECT_EQ(j.retry_count, 0);
    EXPECT_EQ(j.payload, (Bytes{1, 2}));
    EXPECT_EQ(j.priority, 7);
    EXPECT_EQ(j.max_retries, 5);
    EXPECT_EQ(j.timeout_ms, 1234);
    EXPECT_EQ(j.result_ttl_ms, 99);
    EXPECT_EQ(j.notes, "a note");
    EXPECT_EQ(j.namespace_, "ns");
    EXPECT_FALSE(j.unique_key.has_value());
    EXPECT_FALSE(j.error.has_value());
    // The entry is gone once its job exists, so it cannot be retried twice.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter WHERE id = '" + id + "'"), 0);
  }
}

TEST_F(SqliteDeadLetterRetry, MissingOrForeignEntriesAreNotFound) {
  entry("bare", "NULL", "NULL");
  entry("other", "NULL", "'other'");
  // An entry without a namespace does not match a scoped retry either. The three cases give the
  // same error, so a caller cannot tell a foreign entry from a missing one.
  for (const auto& [id, ns] : {std::pair{"bare", "ns"}, std::pair{"other", "ns"}, std::pair{"gone", "ns"}}) {
    auto job_id = sqlite_retry_dead(backend_, id, std::string(ns));
    ASSERT_FALSE(job_id.ok()) << id;
    EXPECT_EQ(job_id.error().to_string(), std::string("job not found: ") + id);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(SqliteDeadLetterRetry, AutoRetryListing) {
  entry("at-cutoff", "NULL", "NULL", 1000);
  entry("older", "NULL", "NULL", 900);
  entry("after-cutoff", "NULL", "NULL", 1001);
  entry("at-ceiling", "NULL", "NULL", 500, 2);
  entry("namespaced", "NULL", "'ns'", 500);
  auto ids = [&](const std::optional<std::string>& ns, std::vector<std::string> queues) {
    // The cut-off is 1000 and the retry ceiling 2. A failure at 1000 is listed and one at 1001 is
    // not; an entry already retried twice is left out.
    auto listed = sqlite_list_dead_for_auto_retry(backend_, 1000, 2, ns, queues, 50);
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> out;
    for (const auto& e : *listed) out.push_back(e.id);
    return out;
  };
  // Without a namespace this lists just the entries that have none, oldest failure first: 900
  // before 1000.
  EXPECT_EQ(ids(std::nullopt, {"q"}), (std::vector<std::string>{"older", "at-cutoff"}));
  EXPECT_EQ(ids(std::string("ns"), {"q"}), std::vector<std::string>{"namespaced"});
  // An empty queue list selects nothing; it does not mean every queue.
  EXPECT_EQ(ids(std::nullopt, {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace drovek
