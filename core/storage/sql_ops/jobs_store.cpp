#include "core/storage/sql_ops/jobs_store.hpp"

#include <set>
#include <utility>

#include "core/storage/job_origin.hpp"
#include "core/storage/sql_common/batch.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/uuid.hpp"

namespace drovek::sql_ops {

namespace {

constexpr int kUniqueAttempts = 3;

// A job as it will be written, with what building it from the request drops.
struct PreparedJob {
  Job job;
  std::vector<std::string> depends_on;
  TopicFields origin;
};

PreparedJob prepare(NewJob request) {
  std::vector<std::string> depends_on = request.depends_on;
  Job job = job_new(std::move(request));
  TopicFields origin = topic_fields_from_notes(job.notes);
  return {std::move(job), std::move(depends_on), std::move(origin)};
}

std::vector<PreparedJob> prepare_all(std::vector<NewJob> requests) {
  std::vector<PreparedJob> batch;
  batch.reserve(requests.size());
  for (auto& request : requests) batch.push_back(prepare(std::move(request)));
  return batch;
}

Status validate_all(sql::Connection& connection, const PreparedJob& prepared) {
  for (const auto& dependency : prepared.depends_on) {
    DROVEK_TRY(validate_dependency(connection, dependency, prepared.job.namespace_));
  }
  return {};
}

Status insert_dependency_rows(sql::Connection& connection, const PreparedJob& prepared) {
  for (const auto& dependency : prepared.depends_on) {
    DROVEK_TRY(connection.execute_deferred(
        sql::insert_job_dependencies(connection.dialect(), uuid_v7(), prepared.job.id, dependency)));
  }
  return {};
}

Status validate_and_insert(sql::Connection& connection, const PreparedJob& prepared) {
  DROVEK_TRY(validate_all(connection, prepared));
  DROVEK_TRY(connection.execute_deferred(sql::insert_jobs(connection.dialect(), prepared.job, prepared.origin)));
  return insert_dependency_rows(connection, prepared);
}

Result<std::optional<Job>> find_key_holder(sql::Connection& connection, const std::optional<std::string>& key) {
  if (!key) return std::optional<Job>{};
  return connection.query_one<Job>(sql::select_jobs_by_unique_key(connection.dialect(), *key), sql::job_from_row);
}

}  // namespace

Result<Job> store_job(sql::ConnectionPool& pool, NewJob request) {
  PreparedJob prepared = prepare(std::move(request));
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  DROVEK_TRY(sql::run_transaction(*connection, sql::TxKind::Write,
                                  [&] { return validate_and_insert(*connection, prepared); }));
  return std::move(prepared.job);
}

Result<std::vector<Job>> enqueue_batch(sql::ConnectionPool& pool, std::vector<NewJob> requests) {
  // Built before the write lock is taken, so the lock covers statements only.
  std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  std::vector<sql::JobInsert> rows;
  rows.reserve(batch.size());
  std::vector<sql::DependencyEdge> edges;
  for (const auto& prepared : batch) {
    rows.push_back({prepared.job, prepared.origin});
    for (const auto& dependency : prepared.depends_on) edges.push_back({uuid_v7(), prepared.job.id, dependency});
  }
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY(sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    // A fan-out names one dependency for thousands of jobs: each dependency
    // (within a namespace) is checked once, not once per job.
    std::set<std::pair<std::string, std::optional<std::string>>> valid;
    for (const auto& prepared : batch) {
      for (const auto& dependency : prepared.depends_on) {
        if (valid.contains({dependency, prepared.job.namespace_})) continue;
        DROVEK_TRY(validate_dependency(*connection, dependency, prepared.job.namespace_));
        valid.emplace(dependency, prepared.job.namespace_);
      }
    }
    for (const auto& chunk : sql::insert_jobs_batch(dialect, rows)) {
      DROVEK_TRY(sql::run_insert_batch(*connection, chunk));
    }
    for (const auto& chunk : sql::insert_job_dependencies_batch(dialect, edges)) {
      DROVEK_TRY(sql::run_insert_batch(*connection, chunk));
    }
    return {};
  }));
  std::vector<Job> jobs;
  jobs.reserve(batch.size());
  for (auto& prepared : batch) jobs.push_back(std::move(prepared.job));
  return jobs;
}

Result<Job> enqueue_unique(sql::ConnectionPool& pool, NewJob request) {
  // Every attempt writes this same job (same id and creation time).
  const PreparedJob prepared = prepare(std::move(request));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    {
      DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
      auto stored = sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<Job> {
        DROVEK_TRY_ASSIGN(auto holder, find_key_holder(*connection, prepared.job.unique_key));
        if (holder) return std::move(*holder);
        DROVEK_TRY(validate_and_insert(*connection, prepared));
        return prepared.job;
      });
      if (stored.ok() || !connection->is_unique_violation(stored.error())) return stored;
    }
    if (!prepared.job.unique_key) continue;
    // The holder committed between our lookup and insert (another process
    // without the lookup); read it on a fresh connection.
    DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
    DROVEK_TRY_ASSIGN(auto holder, find_key_holder(*connection, prepared.job.unique_key));
    if (holder) return std::move(*holder);
  }
  return CoreError::invalid_input("enqueue_unique: unique key contended across retries");
}

Result<std::vector<Job>> enqueue_unique_batch(sql::ConnectionPool& pool, std::vector<NewJob> requests) {
  const std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
    auto stored = sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::vector<Job>> {
      std::vector<Job> out;
      for (const auto& prepared : batch) {
        // A later item with an earlier item's key finds the earlier one.
        DROVEK_TRY_ASSIGN(auto holder, find_key_holder(*connection, prepared.job.unique_key));
        if (holder) {
          out.push_back(std::move(*holder));
          continue;
        }
        DROVEK_TRY(validate_and_insert(*connection, prepared));
        out.push_back(prepared.job);
      }
      return out;
    });
    if (stored.ok() || !connection->is_unique_violation(stored.error())) return stored;
  }
  return CoreError::invalid_input("enqueue_unique_batch: unique key contended across retries");
}

}  // namespace drovek::sql_ops
