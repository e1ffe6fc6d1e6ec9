#pragma once
// Runs on Redis: a hash per run, indexed by the sorted sets of every run,
// of each definition and of each state, scored by created_at, and by the
// set of each parent's children. A run belongs to the store when the store
// has no namespace or the hash's namespace field is the store's; any other
// run reads, updates and parents as a missing one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/redis/client.hpp"

namespace drovek::workflows::redis_wf {

Result<bool> check_run_namespace(const Scope& scope, const std::string& run_id);
// Fails, writing nothing, when the id is taken (in any namespace) or the
// parent does not belong to the store.
Status insert_run(const Scope& scope, const WorkflowRun& run);
Result<std::optional<WorkflowRun>> get_run(const Scope& scope, const std::string& run_id);
// The store's runs among `ids`, in their order, read with one pipeline;
// missing and foreign ones are passed over.
Result<std::vector<WorkflowRun>> read_runs(redis::Connection& connection, const Scope& scope,
                                           const std::vector<std::string>& ids);
// Writes state, error and (when given) completed_at, moving the run to its
// new state set and, for a state that joins the watch, into the watched
// runs, all in one script; with `leaving`, only while the run is in
// one of those states. Whether the run changed.
Result<bool> change_run_state(const Scope& scope, const std::string& run_id,
                              std::optional<std::span<const WorkflowRunState>> leaving, WorkflowRunState state,
                              const std::optional<std::string>& error, std::optional<std::int64_t> completed_at);
Status set_run_completed_at(const Scope& scope, const std::string& run_id, std::int64_t at);
Status unwatch_run(const Scope& scope, const std::string& run_id);

}  // namespace drovek::workflows::redis_wf
