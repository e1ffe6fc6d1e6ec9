#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"

namespace drovek {
namespace {

class StorageDeadLetterRetry : public testing::StorageTest {
 protected:
  void entry(const std::string& id, const std::optional<std::string>& metadata,
             const std::optional<std::string>& namespace_, std::int64_t failed_at = 1000, int dlq_retry_count = 0,
             const std::string& error = "boom") {
    probe().put_dead_letter(DeadJobEntry{id, "orig", "q", "t", Bytes{1, 2}, error, 3, failed_at, metadata,
                                         "a note", 7, 5, 1234, 99, namespace_, dlq_retry_count});
  }
  bool has_entry(const std::string& id) {
    for (const DeadJobEntry& entry : probe().dead_letters())
      if (entry.id == id) return true;
    return false;
  }
  // The ids of the live jobs, each of which must be pending.
  std::set<std::string> pending_live_jobs() {
    std::set<std::string> live;
    for (const testing::JobRow& row : probe().jobs(testing::JobPlace::Live)) {
      EXPECT_EQ(row.status, JobStatus::Pending) << row.id;
      live.insert(row.id);
    }
    return live;
  }
  // Puts `count` entries and has two processes, each on a store connection
  // of its own, take `act(index, store, entry id)` on each entry in turn,
  // writing the line it answers. The processes meet before each entry, so
  // that they act on it at the same time instead of one trailing the other
  // and only finding it gone; a partner that never comes (it failed) is
  // waited for a bounded time. The entries' ids, and each process's lines.
  template <class Act>
  std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> race_on_entries(
      const std::string& prefix, int count, Act act) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(prefix + std::to_string(i));
      entry(ids.back(), std::nullopt, std::nullopt);
    }
    testing::TempDir dir;
    auto meet = [&](int index, const std::string& step) {
      std::ofstream(dir.file(step + "." + std::to_string(index))).close();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(dir.file(step + "." + std::to_string(1 - index))) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    };
    auto lines = testing::race_in_processes(dir, 2, [&](int index, std::ofstream& out) {
      auto backend = test_store().connect_again(1);
      if (!backend.ok()) return false;
      for (const std::string& id : ids) {
        meet(index, id);
        out << act(index, *backend, id) << '\n';
      }
      return true;
    });
    return {std::move(ids), std::move(lines)};
  }
};

TEST_P(StorageDeadLetterRetry, NewJobCopiesTheEntryAndCountsTheRetry) {
  // Metadata nested far past the reader's limit is not read back as an
  // object: writing such a tree out again would overflow the stack.
  const std::string too_deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const struct {
    std::optional<std::string> metadata;
    const char* expected;
  } cases[] = {
      {R"({"z":1,"a":{"y":2,"b":3},"__dlq_retry_count":7})", R"({"__dlq_retry_count":2,"a":{"b":3,"y":2},"z":1})"},
      {std::nullopt, R"({"__dlq_retry_count":2})"},
      {"[1,2]", R"({"__dlq_retry_count":2})"},
      {"not json", R"({"__dlq_retry_count":2})"},
      {too_deep, R"({"__dlq_retry_count":2})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(n++);
    entry(id, c.metadata, "ns", 1000, 1);
    auto job_id = storage_retry_dead(backend(), id, std::string("ns"));
    ASSERT_TRUE(job_id.ok()) << job_id.error().to_string();
    // The job takes the entry's id, which tells a later retry that this one happened.
    EXPECT_EQ(*job_id, id);
    auto job = storage_get_job(backend(), *job_id, std::nullopt);
    ASSERT_TRUE(job.ok() && job->has_value());
    const Job& j = **job;
    EXPECT_EQ(j.metadata, c.expected) << c.metadata.value_or("(none)").substr(0, 80);
    EXPECT_EQ(j.status, JobStatus::Pending);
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
    EXPECT_FALSE(has_entry(id));
  }
}

TEST_P(StorageDeadLetterRetry, MissingOrForeignEntriesAreNotFound) {
  entry("bare", std::nullopt, std::nullopt);
  entry("other", std::nullopt, "other");
  for (const auto& [id, ns] : {std::pair{"bare", "ns"}, std::pair{"other", "ns"}, std::pair{"gone", "ns"}}) {
    auto job_id = storage_retry_dead(backend(), id, std::string(ns));
    ASSERT_FALSE(job_id.ok()) << id;
    EXPECT_EQ(job_id.error().to_string(), std::string("job not found: ") + id);
  }
  EXPECT_EQ(probe().dead_letters().size(), 2u);
  EXPECT_TRUE(probe().jobs(testing::JobPlace::Live).empty());
}

TEST_P(StorageDeadLetterRetry, AutoRetryListing) {
  entry("at-cutoff", std::nullopt, std::nullopt, 1000);
  entry("older", std::nullopt, std::nullopt, 900);
  entry("after-cutoff", std::nullopt, std::nullopt, 1001);
  entry("at-ceiling", std::nullopt, std::nullopt, 500, 2);
  entry("namespaced", std::nullopt, "ns", 500);
  // Shed jobs, which a retry would only shed again, are passed by.
  entry("shed", std::nullopt, std::nullopt, 500, 0, "codel: sojourn 1500ms exceeded target 100ms");
  entry("dropped", std::nullopt, std::nullopt, 500, 0, "rate_limit: task t is over its dispatch rate limit");
  // Errors of the task's own that only resemble those beginnings, in the
  // case of a letter or in a character a pattern would take as a wildcard,
  // are retried as on every backend.
  entry("task-upper", std::nullopt, std::nullopt, 400, 0, "CODEL: the task's own error");
  entry("task-dash", std::nullopt, std::nullopt, 300, 0, "rate-limit: the task's own error");
  auto ids = [&](const std::optional<std::string>& ns, std::vector<std::string> queues) {
    auto listed = storage_list_dead_for_auto_retry(backend(), 1000, 2, ns, queues, 50);
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> out;
    for (const auto& e : *listed) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, {"q"}), (std::vector<std::string>{"task-dash", "task-upper", "older", "at-cutoff"}));
  EXPECT_EQ(ids(std::string("ns"), {"q"}), std::vector<std::string>{"namespaced"});
  EXPECT_EQ(ids(std::nullopt, {}), std::vector<std::string>{});
}

// Two operators retrying the same entries from processes of their own: the
// entry goes with exactly one new job, and the loser is told it is gone
// rather than handed a second job or a job that was never stored.
TEST_P(StorageDeadLetterRetry, TwoProcessesRetryingTheSameEntriesMakeOneJobEach) {
  constexpr int kEntries = 20;
  const auto [ids, lines] =
      race_on_entries("dead", kEntries, [](int, const StorageBackend& store, const std::string& id) {
        auto job_id = storage_retry_dead(store, id, std::nullopt);
        return id + ' ' + (job_id.ok() ? "job " + *job_id : "error " + job_id.error().to_string());
      });

  std::map<std::string, std::vector<std::string>> answers;  // entry -> what each process was told
  for (const auto& process : lines) {
    ASSERT_EQ(process.size(), static_cast<std::size_t>(kEntries));
    for (const std::string& line : process) {
      const std::size_t space = line.find(' ');
      answers[line.substr(0, space)].push_back(line.substr(space + 1));
    }
  }
  std::set<std::string> made;
  for (const std::string& id : ids) {
    ASSERT_EQ(answers[id].size(), 2u) << id;
    int jobs = 0;
    for (const std::string& answer : answers[id]) {
      if (answer.rfind("job ", 0) == 0) {
        ++jobs;
        made.insert(answer.substr(4));
      } else {
        EXPECT_EQ(answer, "error job not found: " + id);
      }
    }
    EXPECT_EQ(jobs, 1) << id;
  }
  EXPECT_EQ(made.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(pending_live_jobs(), made);
  EXPECT_TRUE(probe().dead_letters().empty());
}

// An operator retrying the entries while another deletes them, each from a
// process of its own: of the two calls on one entry exactly one takes
// effect. Either the work is queued (under the entry's id) and the delete
// finds nothing, or the entry is deleted and no job is left of it.
TEST_P(StorageDeadLetterRetry, ARetryAndADeleteOfOneEntryAtOnceTakeEffectOnce) {
  constexpr int kEntries = 40;
  const auto [ids, lines] =
      race_on_entries("contested", kEntries, [](int index, const StorageBackend& store, const std::string& id) {
        if (index == 0) {
          auto job_id = storage_retry_dead(store, id, std::nullopt);
          return job_id.ok() ? "queued " + *job_id : "error " + job_id.error().to_string();
        }
        auto deleted = storage_delete_dead(store, id, std::nullopt);
        return !deleted.ok() ? "error " + deleted.error().to_string() : std::string(*deleted ? "deleted" : "missed");
      });

  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].size(), static_cast<std::size_t>(kEntries));
  ASSERT_EQ(lines[1].size(), static_cast<std::size_t>(kEntries));
  std::set<std::string> queued;
  for (int i = 0; i < kEntries; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    const std::string& retry = lines[0][static_cast<std::size_t>(i)];
    const std::string& removal = lines[1][static_cast<std::size_t>(i)];
    if (retry == "queued " + id) {
      EXPECT_EQ(removal, "missed") << id;
      queued.insert(id);
    } else {
      EXPECT_EQ(retry, "error job not found: " + id);
      EXPECT_EQ(removal, "deleted") << id;
    }
  }
  EXPECT_EQ(pending_live_jobs(), queued);
  EXPECT_TRUE(probe().dead_letters().empty());
}

DROVEK_STORAGE_SUITE(StorageDeadLetterRetry);

}  // namespace
}  // namespace drovek
