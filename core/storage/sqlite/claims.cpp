/*
 * Passes each claim operation on to its sql_ops counterpart, with the backend's pool as the place
 * to run it. No state is kept and no result is changed here, so errors and empty results reach the
 * caller just as sql_ops returns them. The one thing added is the scope built for the two calls
 * that take due jobs.
 */
#include "core/storage/sqlite/claims.hpp"

#include "core/storage/sql_ops/claims.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek {

namespace {

// Spells out that a missing namespace means every namespace, so that sql_ops is told so explicitly
// instead of having to read it from an empty optional.
sql_ops::ClaimScope scope(const std::optional<std::string>& namespace_) {
  return {namespace_, sql::Unscoped::EveryNamespace};
}

}  // namespace

Result<std::optional<Job>> sqlite_claim_next(const SqliteBackend& backend, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_,
                                             const DispatchOrderFlags& order,
                                             const std::optional<std::string>& execution_owner) {
  return sql_ops::claim_next(*backend.pool, queues, now, scope(namespace_), order, execution_owner);
}

// Takes its scope from the same helper as the single claim, so both treat a missing namespace
// alike.
Result<std::vector<Job>> sqlite_claim_batch(const SqliteBackend& backend, const std::vector<std::string>& queues,
                                            std::int64_t now, const std::optional<std::string>& namespace_,
                                            std::uint64_t limit, const DispatchOrderFlags& order,
                                            const std::optional<std::string>& execution_owner) {
  return sql_ops::claim_batch(*backend.pool, queues, now, scope(namespace_), limit, order, execution_owner);
}

Status sqlite_unclaim_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at) {
  return sql_ops::unclaim_job(*backend.pool, job_id, scheduled_at);
}

Result<bool> sqlite_claim_execution(const SqliteBackend& backend, const std::string& job_id,
                                    const std::string& worker_id) {
  return sql_ops::claim_execution(*backend.pool, job_id, worker_id);
}

Result<std::vector<bool>> sqlite_claim_executions(const SqliteBackend& backend, const std::vector<std::string>& job_ids,
                                                  const std::string& worker_id) {
  return sql_ops::claim_executions(*backend.pool, job_ids, worker_id);
}

// The namespace goes on as it came, not through scope(): what a missing one means here is up to
// sql_ops.
Status sqlite_release_execution_claim(const SqliteBackend& backend, const std::string& job_id,
                                      const std::optional<std::string>& namespace_) {
  return sql_ops::release_execution_claim(*backend.pool, job_id, namespace_);
}

// Both workers are plain strings, so swapping them would still compile; the expected holder comes
// before the new one, here and in the call below.
Result<bool> sqlite_reclaim_execution(const SqliteBackend& backend, const std::string& job_id,
                                      const std::string& expected_worker, const std::string& new_worker) {
  return sql_ops::reclaim_execution(*backend.pool, job_id, expected_worker, new_worker);
}

// The cutoff is handed on unchanged; working it out from the current time and a maximum age is the
// caller's part.
Result<std::uint64_t> sqlite_purge_execution_claims(const SqliteBackend& backend, std::int64_t cutoff) {
  return sql_ops::purge_execution_claims(*backend.pool, cutoff);
}

}  // namespace drovek
