#pragma once
// The Lua that stores jobs on Redis, and the arguments it reads: one store
// call's script (job_store.cpp), and any script that stores jobs together
// with records of its own in one step, such as a workflow run submitted
// with the jobs of its steps.
//
// After the job prelude (job_lua.hpp), the Lua defines:
//   read_jobs(pos)            the jobs whose arguments start at ARGV[pos]
//   check_jobs(mode, jobs)    nil when all may be stored, else the refusal
//                             to answer; mode "store" or "unique"
//   write_jobs(jobs)          records and indexes, not yet in any queue;
//                             answers one holder per job ("" when stored)
//   place_jobs(jobs)          each job stored behind its dependencies or in
//                             its queue, announced when claimable
//   drop_unstored_payloads(jobs)
// A script checks everything (its own records too) before it writes, and
// places the jobs last, so that a job is claimable only once all is written.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// A job as the script writes it, with the ids it waits for (each once: an
// edge named twice would be counted twice but released once).
struct PreparedJob {
  Job job;
  std::vector<std::string> depends_on;
};

PreparedJob prepare_job(NewJob request);

// The Lua functions above, to follow the job prelude.
std::string job_store_lua();

// Appends what read_jobs reads for `batch` to `args`, and the writes of the
// jobs' payloads to `payloads`: they go before the script, in the same
// MULTI/EXEC (run_script_after), and the script never sees their bytes.
// `refused`: per job, whether the caller refused one of its dependencies.
void append_store_args(const RedisBackend& backend, const std::vector<PreparedJob>& batch,
                       const std::vector<bool>& refused, std::vector<std::string>& args,
                       std::vector<Command>& payloads);

// DependencyNotFound, as every store refuses a dependency.
CoreError dependency_not_found();

// The error of a refusal that check_jobs answered ({"dependency", id} or
// {"held", key, holder}), none for any other reply. `single`: the call
// stored one job, which its text then does not call a batch.
std::optional<CoreError> store_refusal(const Reply& reply, bool single);

}  // namespace drovek::redis
