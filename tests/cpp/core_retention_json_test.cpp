/*
 * Pins the JSON text of the retention windows: a fixed key order, no spaces, and null for each
 * window that is not set.
 */
#include <gtest/gtest.h>

#include "core/storage/retention_json.hpp"

namespace drovek {
namespace {

TEST(CoreRetentionJsonTest, WritesTheFiveWindowsInOrder) {
  scheduler::RetentionConfig windows;
  windows.dead_letter_ttl_ms = 86400000;
  EXPECT_EQ(retention_windows_to_json(windows),
            R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":86400000,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null})");
}

}  // namespace
}  // namespace drovek
