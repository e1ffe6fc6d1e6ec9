#pragma once
// A scheduler over a real SQLite file in a temporary directory, with a
// clock the test moves by hand (its wall time starts at the real now, as
// storage stamps its own rows with the real clock).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SchedulerHarness : public ::testing::Test {
 protected:
  void SetUp() override;

  std::shared_ptr<scheduler::SchedulerState> make_state(std::vector<std::string> queues,
                                                        scheduler::SchedulerConfig config = {},
                                                        std::optional<std::string> namespace_ = std::nullopt);

  StorageBackend storage() const { return StorageBackend{sqlite_}; }

  Job enqueue(const std::string& queue, const std::string& task, std::int32_t max_retries = 3,
              std::int64_t scheduled_at = 0);
  Job load(const std::string& id);
  void exec(const std::string& sql);
  // The first column of the first row, as text ("" for none or NULL).
  std::string scalar(const std::string& sql);
  std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }

  TempDir dir_;
  SqliteBackend sqlite_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace drovek::testing
