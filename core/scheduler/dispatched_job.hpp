#pragma once
// What travels through the dispatch channel to an execution pool: the
// claimed job and the execution claim it was claimed under. The pool hands
// the claim back with the job's outcome, which is stored only while the job
// still runs under it.
#include <optional>

#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek::scheduler {

struct DispatchedJob {
  Job job;
  // None only for a job an executor runs for a scheduler elsewhere, which
  // keeps the claims itself.
  std::optional<ExecutionClaim> claim;
};

}  // namespace drovek::scheduler
