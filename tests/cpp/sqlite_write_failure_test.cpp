// A disk that refuses writes for a while (full, or failing) costs the writes
// made meanwhile and nothing else: each is stored whole or not at all, and
// once the disk takes writes again the same backend goes on, without being
// opened anew, and gives its log's space back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "core/time.hpp"
#include "support/backends.hpp"
#include "support/failing_vfs.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

using namespace std::chrono_literals;
using testing::FailingVfs;

std::vector<NewJob> new_jobs(int count) {
  std::vector<NewJob> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(testing::new_job());
  return jobs;
}

std::int64_t scalar(const SqliteBackend& backend, const std::string& sql) {
  auto lease = backend.pool->checkout();
  EXPECT_TRUE(lease.ok());
  auto value = (*lease)->query_one<std::int64_t>({sql, {}}, [](const sql::Row& row) { return row.int64(0); });
  EXPECT_TRUE(value.ok()) << value.error().to_string();
  return value.ok() && value->has_value() ? **value : -1;
}

std::uintmax_t log_bytes(const std::string& path) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(path + "-wal", missing);
  return missing ? 0 : size;
}

TEST(SqliteWriteFailure, WritesRefusedByTheDiskStoreNothingAndTheSameBackendGoesOn) {
  FailingVfs::install();
  for (const auto& [code, text] : {std::pair{SQLITE_FULL, "database or disk is full (code 13)"},
                                   std::pair{SQLITE_IOERR_WRITE, "disk I/O error (code 778)"}}) {
    SCOPED_TRACE(text);
    testing::TempDir dir;
    const std::string path = dir.file("queue.db");
    sqlite::PoolOptions options;
    options.idle_checkpoint_after = 50ms;
    auto opened = sqlite_connect_backend("sqlite://" + path + "?vfs=" + testing::kFailingVfs, 8, true, options);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const StorageBackend backend{*opened};
    ASSERT_TRUE(storage_enqueue_batch(backend, new_jobs(3)).ok());

    FailingVfs::fail_writes_with(code);
    const std::string refused = std::string("storage error: ") + text;
    auto batch = storage_enqueue_batch(backend, new_jobs(2));
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().to_string(), refused);
    auto single = storage_insert_job(backend, testing::new_job());
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().to_string(), refused);
    auto claim = storage_claim_batch(backend, {"default"}, now_ms(), std::nullopt, 10, {});
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().to_string(), refused);
    // Long enough for the idle checkpoint to try, and fail, while the disk
    // refuses the pages.
    std::this_thread::sleep_for(150ms);
    FailingVfs::fail_writes_with(SQLITE_OK);

    ASSERT_TRUE(storage_insert_job(backend, testing::new_job()).ok());
    auto claimed = storage_claim_batch(backend, {"default"}, now_ms(), std::nullopt, 10, {});
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    EXPECT_EQ(claimed->size(), 4u) << "only the jobs whose enqueue succeeded are stored, each whole";
    std::vector<JobSuccess> done;
    for (const Job& job : *claimed) done.push_back({job.id, job.task_name, std::nullopt, 1});
    auto completed = storage_complete_jobs(backend, done, std::nullopt);
    ASSERT_TRUE(completed.ok()) << completed.error().to_string();
    EXPECT_EQ(scalar(*opened, "SELECT COUNT(*) FROM archived_jobs WHERE status = 2"), 4);
    EXPECT_EQ(scalar(*opened, "SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(scalar(*opened, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);

    // The checkpoint that failed is tried again, and empties the log.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_bytes(path) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log_bytes(path), 0u);
  }
}

}  // namespace
}  // namespace drovek
