#pragma once
// Task metrics: one append-only row per finished attempt.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek {

struct MetricSample {
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::optional<std::string> namespace_;
};

Status sqlite_record_metric(const SqliteBackend& backend, const MetricSample& sample);

namespace sqlite {
// The insert on a connection the caller holds, inside its transaction.
Status insert_metric(Connection& connection, const MetricSample& sample, std::int64_t now);
}  // namespace sqlite

}  // namespace drovek
