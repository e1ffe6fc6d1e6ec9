/*
 * Stores how runs ended, either one outcome at a time or as a batch. The single calls go straight
 * to the backend's own operation, and the batch falls back on those same calls when it cannot be
 * stored as one. Because the batch reports errors inside OutcomesStored instead of returning one,
 * its caller has to look at each entry to learn what was stored.
 */
#include "core/storage/dispatch/outcomes.hpp"

#include <iterator>

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "core/storage/sql_ops/outcomes.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

Status storage_complete_jobs(const StorageBackend& backend, const std::vector<JobSuccess>& successes,
                             const std::optional<std::string>& namespace_) {
  // The arms can capture the arguments by reference because route runs the chosen one before it
  // returns.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::complete_jobs(sql_pool(b), successes, namespace_); },
               [&](const RedisBackend& b) { return redis_complete_jobs(b, successes, namespace_); });
}

Result<FailureStored> storage_fail_attempt(const StorageBackend& backend, const FailedAttempt& attempt,
                                           const AfterFailure& after, const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::fail_attempt(sql_pool(b), attempt, after, namespace_); },
               [&](const RedisBackend& b) { return redis_fail_attempt(b, attempt, after, namespace_); });
}

Result<std::optional<Job>> storage_cancel_run(const StorageBackend& backend, const CancelledRun& run,
                                              const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::cancel_run(sql_pool(b), run, namespace_); },
               [&](const RedisBackend& b) { return redis_cancel_run(b, run, namespace_); });
}

namespace {

// The successes completed together, or each alone when that fails; the
// failures and cancellations one by one.
OutcomesStored store_one_by_one(const StorageBackend& backend, const OutcomeBatch& batch,
                                const std::optional<std::string>& namespace_, std::optional<CoreError> grouped_error) {
  // Results are pushed in the order of the batch, so entry i of each list answers entry i of the
  // matching list in `batch`.
  OutcomesStored stored;
  stored.grouped_error = std::move(grouped_error);
  // An error is stored as that entry's result and the loop goes on, so one failed write does not
  // keep the others from being tried.
  for (const DecidedFailure& failure : batch.failures) {
    stored.failures.push_back(storage_fail_attempt(backend, failure.attempt, failure.after, namespace_));
  }
  for (const CancelledRun& run : batch.cancels) stored.cancels.push_back(storage_cancel_run(backend, run, namespace_));
  // With no successes there is nothing to complete, and returning here keeps an empty call from
  // setting `grouped_error`.
  if (batch.successes.empty()) return stored;
  Status together = storage_complete_jobs(backend, batch.successes, namespace_);
  if (together.ok()) {
    stored.successes.assign(batch.successes.size(), Status{});
    return stored;
  }
  // The first error wins: the one of the whole batch, if there was one, is kept over the one of
  // this completion.
  if (!stored.grouped_error) stored.grouped_error = together.error();
  for (const JobSuccess& success : batch.successes) {
    // With three successes whose second job is not Running, the call above fails and changes
    // nothing. Each is then tried alone: the first and third can still be stored, and only the
    // second keeps its error.
    stored.successes.push_back(storage_complete_jobs(backend, {success}, namespace_));
  }
  return stored;
}

}  // namespace

OutcomesStored storage_store_outcomes(const StorageBackend& backend, const OutcomeBatch& batch,
                                      const std::optional<std::string>& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        auto grouped = sql_ops::store_outcomes(sql_pool(b), batch, namespace_);
        // Going through the batch again relies on the single calls writing nothing for an outcome
        // stored before. An outcome that did reach the store is therefore not counted twice.
        if (!grouped.ok()) return store_one_by_one(backend, batch, namespace_, std::move(grouped).error());
        OutcomesStored stored;
        // The group succeeds or fails as one, so its success means one ok status for each job
        // completed.
        stored.successes.assign(batch.successes.size(), Status{});
        // The entries are moved out in their order, after which `grouped` must not be read for
        // them again.
        stored.failures.assign(std::make_move_iterator(grouped->failures.begin()),
                               std::make_move_iterator(grouped->failures.end()));
        stored.cancels.assign(std::make_move_iterator(grouped->cancels.begin()),
                              std::make_move_iterator(grouped->cancels.end()));
        return stored;
      },
      [&](const RedisBackend&) { return store_one_by_one(backend, batch, namespace_, std::nullopt); });
}

Status storage_fail_job(const StorageBackend& backend, const Job& job, const std::string& error,
                        const std::optional<std::string>& marker) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::fail_job(sql_pool(b), job, error, marker); },
               [&](const RedisBackend& b) { return redis_fail_job(b, job, error, marker); });
}

Result<bool> storage_requeue_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due) {
  // Unlike the outcomes of a run above, this takes no namespace: the job is found by its id alone.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::requeue_job(sql_pool(b), job_id, due); },
               [&](const RedisBackend& b) { return redis_requeue_job(b, job_id, due); });
}

}  // namespace drovek
