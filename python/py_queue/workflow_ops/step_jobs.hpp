#pragma once
// The job of a step created after submission (a fan-out child or a deferred
// node): due at once, tied to its node by its metadata, without
// dependencies, since its inputs are ready when it is made.
#include <cstdint>
#include <string>

#include "core/storage/job.hpp"
#include "python/py_queue/py_queue.hpp"

namespace drovek::python {

// What the caller chooses for each such job.
struct StepJobSettings {
  std::string task_name;
  std::string queue;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::int32_t priority = 0;
};

NewJob step_job(const PyQueue& queue, const StepJobSettings& settings, Bytes payload, const std::string& run_id,
                const std::string& node_name, std::int64_t now);

}  // namespace drovek::python
