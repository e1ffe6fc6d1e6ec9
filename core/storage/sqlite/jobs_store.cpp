/*
 * Turns requests into jobs and writes them with their dependency rows, under an immediate
 * transaction on the writer connection. Requests are prepared first, then dependencies are
 * validated, job rows inserted and dependency rows added, and an error on the way fails the
 * transaction. The unique variants look for a holder of the key inside that same transaction and
 * return it instead of inserting. If a uniqueness error still occurs they start over, a limited
 * number of times, reusing the prepared jobs so that ids stay the same.
 */
#include "core/storage/sqlite/jobs_store.hpp"

#include "core/storage/sql_common/batch.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/sqlite/dependencies.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

// Upper bound on the transactions one unique enqueue runs; after the third uniqueness failure the
// caller gets an error instead of an endless loop.
constexpr int kUniqueAttempts = 3;

// A job as it will be written, with what building it from the request drops.
struct PreparedJob {
  Job job;
  std::vector<std::string> depends_on;
  // Derived from the job's notes and passed beside the job to the insert statements.
  TopicFields origin;
};

PreparedJob prepare(NewJob request) {
  // Copied before the request is moved into `job_new`, after which its list can no longer be read.
  std::vector<std::string> depends_on = request.depends_on;
  Job job = job_new(std::move(request));
  TopicFields origin = topic_fields_from_notes(job.notes);
  return {std::move(job), std::move(depends_on), std::move(origin)};
}

// Checks the dependencies one by one in the job's own namespace and stops at the first failure. An
// empty list passes.
Status validate_all(sqlite::Connection& connection, const PreparedJob& prepared) {
  for (const auto& dependency : prepared.depends_on) {
    DROVEK_TRY(sqlite_validate_dependencies(connection, dependency, prepared.job.namespace_));
  }
  return {};
}

// Writes one row per listed dependency, each under a fresh id. The job's own row goes in first,
// since these rows refer to its id.
Status insert_dependency_rows(sqlite::Connection& connection, const PreparedJob& prepared) {
  for (const auto& dependency : prepared.depends_on) {
    DROVEK_TRY(connection.execute(sql::insert_job_dependencies(sqlite::kDialect, uuid_v7(), prepared.job.id, dependency)));
  }
  return {};
}

// Does no rollback of its own, so it has to run inside a transaction: if a dependency row fails,
// the job row is already written and only the caller's rollback removes it.
Status validate_and_insert(sqlite::Connection& connection, const PreparedJob& prepared) {
  DROVEK_TRY(validate_all(connection, prepared));
  DROVEK_TRY(connection.execute(sql::insert_jobs(sqlite::kDialect, prepared.job, prepared.origin)));
  return insert_dependency_rows(connection, prepared);
}

// A job without a key has no holder, so keyless requests go straight to the insert.
Result<std::optional<Job>> find_key_holder(sqlite::Connection& connection, const std::optional<std::string>& key) {
  if (!key) return std::optional<Job>{};
  return connection.query_one<Job>(sql::select_jobs_by_unique_key(sqlite::kDialect, *key), sqlite::job_from_row);
}

// Recognises SQLite's message text, because the Storage kind alone does not say which error
// occurred. The text matches a violation of any unique constraint, not just that of the job key.
bool is_unique_violation(const CoreError& error) {
  return error.kind() == ErrorKind::Storage && error.detail().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace

Result<Job> sqlite_store_job(const SqliteBackend& backend, NewJob request) {
  PreparedJob prepared = prepare(std::move(request));
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  DROVEK_TRY(sqlite::run_transaction(*connection, sqlite::TxMode::Immediate,
                                     [&] { return validate_and_insert(*connection, prepared); }));
  return std::move(prepared.job);
}

Result<std::vector<Job>> sqlite_enqueue_batch(const SqliteBackend& backend, std::vector<NewJob> requests) {
  // Built before the write lock is taken, so the lock covers statements only.
  std::vector<PreparedJob> batch;
  batch.reserve(requests.size());
  for (auto& request : requests) batch.push_back(prepare(std::move(request)));
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  DROVEK_TRY(sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Status {
    // The whole batch is validated before its first insert, so the checks see the tables without
    // any job of this batch.
    for (const auto& prepared : batch) DROVEK_TRY(validate_all(*connection, prepared));
    std::vector<sql::JobInsert> rows;
    rows.reserve(batch.size());
    for (const auto& prepared : batch) rows.push_back({prepared.job, prepared.origin});
    // The rows may be split over several insert statements, but all of them belong to the one
    // transaction, so a failure in a later chunk also undoes the earlier ones.
    for (const auto& chunk : sql::insert_jobs_batch(sqlite::kDialect, rows)) {
      DROVEK_TRY(sql::run_insert_batch(*connection, chunk));
    }
    // Waits until every job row of the batch is in place.
    for (const auto& prepared : batch) DROVEK_TRY(insert_dependency_rows(*connection, prepared));
    return {};
  }));
  std::vector<Job> jobs;
  jobs.reserve(batch.size());
  // Results keep the order of the requests.
  for (auto& prepared : batch) jobs.push_back(std::move(prepared.job));
  return jobs;
}

Result<Job> sqlite_enqueue_unique(const SqliteBackend& backend, NewJob request) {
  // Every attempt writes this same job (same id and creation time).
  const PreparedJob prepared = prepare(std::move(request));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    std::optional<CoreError> failure;
    {
      // The inner scope hands the writer connection back before the fallback read below borrows
      // its own, so one call does not hold two connections at once.
      DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
      auto stored = sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<Job> {
        DROVEK_TRY_ASSIGN(auto holder, find_key_holder(*connection, prepared.job.unique_key));
        // Nothing has been written at this point; the prepared job is dropped and the caller
        // receives the existing one, with its own id.
        if (holder) return std::move(*holder);
        DROVEK_TRY(validate_and_insert(*connection, prepared));
        return prepared.job;
      });
      if (stored.ok()) return stored;
      failure = std::move(stored).error();
    }
    // Another attempt can only help with a uniqueness conflict; other failures, such as an invalid
    // dependency, are returned at once.
    if (!is_unique_violation(*failure)) return std::move(*failure);
    // Without a key there is no holder to look up, so the same insert is simply tried again.
    if (!prepared.job.unique_key) continue;
    // The holder committed between our lookup and insert (another process
    // without the lookup); read it on a fresh connection.
    DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
    DROVEK_TRY_ASSIGN(auto holder, find_key_holder(*connection, prepared.job.unique_key));
    // If no holder is found, it stopped being active after causing the conflict, and the next
    // attempt may insert.
    if (holder) return std::move(*holder);
  }
  return CoreError::invalid_input("enqueue_unique: unique key contended across retries");
}

Result<std::vector<Job>> sqlite_enqueue_unique_batch(const SqliteBackend& backend, std::vector<NewJob> requests) {
  std::vector<PreparedJob> batch;
  batch.reserve(requests.size());
  for (auto& request : requests) batch.push_back(prepare(std::move(request)));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
    auto stored = sqlite::run_transaction(*connection, sqlite::TxMode::Immediate,
                                          [&]() -> Result<std::vector<Job>> {
                                            std::vector<Job> out;
                                            // Handles requests in order, and each lookup sees the
                                            // inserts made earlier in this transaction. Two
                                            // requests with the same key K therefore store one
                                            // job, and it appears twice in the result.
                                            for (const auto& prepared : batch) {
                                              DROVEK_TRY_ASSIGN(auto holder,
                                                                find_key_holder(*connection, prepared.job.unique_key));
                                              if (holder) {
                                                out.push_back(std::move(*holder));
                                                continue;
                                              }
                                              DROVEK_TRY(validate_and_insert(*connection, prepared));
                                              // Copied, not moved: if the transaction fails, the
                                              // next attempt needs the prepared job intact.
                                              out.push_back(prepared.job);
                                            }
                                            return out;
                                          });
    // A conflict on one job rolls back the whole batch, so the next attempt begins again with the
    // first request and an empty `out`.
    if (stored.ok() || !is_unique_violation(stored.error())) return stored;
  }
  return CoreError::invalid_input("enqueue_unique_batch: unique key contended across retries");
}

}  // namespace drovek
