#pragma once
// What a submission will write, worked out and checked before anything is
// written: a submission refused here leaves no trace in the store.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/job.hpp"
#include "core/workflows/step_metadata.hpp"
#include "python/py_queue/workflow_ops/workflow_dag.hpp"

namespace drovek::python {

enum class PlannedStepKind {
  // Finished already: its result is known from an earlier run.
  CacheHit,
  // Its job is made later by the Python workflow layer.
  Deferred,
  // Gets its job at submission.
  Job,
};

struct PlannedStep {
  std::string name;
  PlannedStepKind kind = PlannedStepKind::Job;
  std::optional<std::string> result_hash;  // CacheHit
  // Job: everything but the instant, the metadata and the dependencies,
  // which only the stored run settles.
  NewJob job;
  // Job: the steps, earlier in the plan, whose jobs this one waits for.
  std::vector<std::size_t> waits_for;
};

// What a step takes from the queue when its settings leave it open.
struct StepJobDefaults {
  std::string queue;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> namespace_;
  std::optional<std::int64_t> result_ttl_ms;
};

struct StepInputs {
  const workflows::StepMetadataMap& metadata;
  // Taken from as the plan is made.
  std::map<std::string, Bytes>& payloads;
  const std::set<std::string>& deferred;
  const std::map<std::string, std::string>& cache_hits;
};

// One planned step per graph step, in the steps' order. A cache hit wins
// over deferred and adds no dependency to its successors. A job step needs
// its settings and its payload and may not follow a deferred step, which
// would leave it nothing to wait for. No name, task or queue may hold a NUL
// character, and a step's queue may not be "". Raises ValueError otherwise:
// needs the interpreter lock.
std::vector<PlannedStep> plan_submission(const std::vector<WorkflowStep>& steps, const StepInputs& inputs,
                                         const StepJobDefaults& defaults);

}  // namespace drovek::python
