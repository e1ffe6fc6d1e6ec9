#include "core/storage/sql_ops/jobs_store.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "core/storage/job_origin.hpp"
#include "core/storage/sql_common/batch.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/change_notice.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/time.hpp"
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

// How many of the job's dependency edges lead to unfinished jobs; fails when
// a dependency can no longer complete.
Result<std::int32_t> check_all(sql::Connection& connection, const PreparedJob& prepared) {
  std::int32_t awaiting = 0;
  for (const auto& dependency : prepared.depends_on) {
    DROVEK_TRY_ASSIGN(const bool unfinished, check_dependency(connection, dependency, prepared.job.namespace_));
    if (unfinished) ++awaiting;
  }
  return awaiting;
}

Status insert_dependency_rows(sql::Connection& connection, const PreparedJob& prepared) {
  for (const auto& dependency : prepared.depends_on) {
    DROVEK_TRY(connection.execute_deferred(
        sql::insert_job_dependencies(connection.dialect(), uuid_v7(), prepared.job.id, dependency)));
  }
  return {};
}

// Whether the job stored is claimable at once.
Result<bool> check_and_insert(sql::Connection& connection, const PreparedJob& prepared) {
  DROVEK_TRY_ASSIGN(const std::int32_t awaiting, check_all(connection, prepared));
  DROVEK_TRY(
      connection.execute_deferred(sql::insert_jobs(connection.dialect(), prepared.job, prepared.origin, awaiting)));
  DROVEK_TRY(insert_dependency_rows(connection, prepared));
  return claimable_at_once(prepared.job, awaiting, now_ms());
}

// Stores the job and announces it when it is claimable at once.
Status insert_and_announce(sql::Connection& connection, const PreparedJob& prepared) {
  DROVEK_TRY_ASSIGN(const bool claimable, check_and_insert(connection, prepared));
  if (claimable) return announce_claimable(connection);
  return {};
}

Result<std::optional<Job>> find_key_holder(sql::Connection& connection, const std::optional<std::string>& key) {
  if (!key) return std::optional<Job>{};
  return connection.query_one<Job>(sql::select_jobs_by_unique_key(connection.dialect(), *key), sql::job_from_row);
}

// One transaction's inserts of a whole batch and its dependency edges.
Status insert_batch(sql::Connection& connection, const std::vector<PreparedJob>& batch,
                    const std::vector<sql::DependencyEdge>& edges) {
  const SqlDialect dialect = connection.dialect();
  // A fan-out names one dependency for thousands of jobs: each dependency
  // (within a namespace) is checked once, not once per job.
  std::map<std::pair<std::string, std::optional<std::string>>, bool> unfinished;
  std::vector<sql::JobInsert> rows;
  rows.reserve(batch.size());
  const std::int64_t now = now_ms();
  bool claimable = false;
  for (const auto& prepared : batch) {
    std::int32_t awaiting = 0;
    for (const auto& dependency : prepared.depends_on) {
      auto key = std::make_pair(dependency, prepared.job.namespace_);
      auto known = unfinished.find(key);
      if (known == unfinished.end()) {
        DROVEK_TRY_ASSIGN(const bool checked, check_dependency(connection, dependency, prepared.job.namespace_));
        known = unfinished.emplace(std::move(key), checked).first;
      }
      if (known->second) ++awaiting;
    }
    rows.push_back({prepared.job, prepared.origin, awaiting});
    claimable = claimable || claimable_at_once(prepared.job, awaiting, now);
  }
  for (const auto& chunk : sql::insert_jobs_batch(dialect, rows)) {
    DROVEK_TRY(sql::run_insert_batch(connection, chunk));
  }
  for (const auto& chunk : sql::insert_job_dependencies_batch(dialect, edges)) {
    DROVEK_TRY(sql::run_insert_batch(connection, chunk));
  }
  if (claimable) return announce_claimable(connection);
  return {};
}

// A batch that broke the unique index, told in the caller's terms: the first
// of its keys that a live job holds, or that two of its jobs share. Looked up
// only once the batch has failed and been rolled back, so that a batch
// without a clash pays nothing for it. When neither is found any more (the
// holder finished meanwhile), or the lookup fails, the violation stands.
CoreError explain_unique_violation(sql::ConnectionPool& pool, const std::vector<PreparedJob>& batch,
                                   CoreError violation) {
  auto connection = pool.lease(sql::Use::Any);
  if (!connection.ok()) return violation;
  std::set<std::string> seen;
  std::optional<std::string> shared;
  for (const auto& prepared : batch) {
    const std::optional<std::string>& key = prepared.job.unique_key;
    if (!key) continue;
    if (!seen.insert(*key).second) {
      if (!shared) shared = key;
      continue;
    }
    auto holder = find_key_holder(**connection, key);
    if (!holder.ok()) return violation;
    if (*holder) {
      return CoreError::invalid_input(
          fmt::format("unique key '{}' is held by job {}; nothing of the batch was stored", *key, (*holder)->id));
    }
  }
  if (!shared) return violation;
  return CoreError::invalid_input(
      fmt::format("unique key '{}' is given to more than one job of the batch; nothing of the batch was stored",
                  *shared));
}

}  // namespace

Result<Job> store_job(sql::ConnectionPool& pool, NewJob request) {
  PreparedJob prepared = prepare(std::move(request));
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  DROVEK_TRY(sql::run_transaction(*connection, sql::TxKind::Write,
                                  [&] { return insert_and_announce(*connection, prepared); }));
  return std::move(prepared.job);
}

Result<Job> store_job_in(sql::Connection& connection, NewJob request) {
  PreparedJob prepared = prepare(std::move(request));
  DROVEK_TRY(insert_and_announce(connection, prepared));
  return std::move(prepared.job);
}

Result<std::vector<Job>> enqueue_batch(sql::ConnectionPool& pool, std::vector<NewJob> requests) {
  // Built before the write lock is taken, so the lock covers statements only.
  std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  std::vector<sql::DependencyEdge> edges;
  for (const auto& prepared : batch) {
    for (const auto& dependency : prepared.depends_on) edges.push_back({uuid_v7(), prepared.job.id, dependency});
  }
  std::optional<CoreError> violation;
  {
    DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
    Status stored = sql::run_transaction(*connection, sql::TxKind::Write,
                                         [&] { return insert_batch(*connection, batch, edges); });
    if (!stored.ok()) {
      if (!connection->is_unique_violation(stored.error())) return stored.error();
      violation = stored.error();
    }
  }
  // Explained once the writer is given back: the lookup leases a connection
  // of its own.
  if (violation) return explain_unique_violation(pool, batch, std::move(*violation));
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
        DROVEK_TRY(insert_and_announce(*connection, prepared));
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
      bool claimable = false;
      for (const auto& prepared : batch) {
        // A later item with an earlier item's key finds the earlier one.
        DROVEK_TRY_ASSIGN(auto holder, find_key_holder(*connection, prepared.job.unique_key));
        if (holder) {
          out.push_back(std::move(*holder));
          continue;
        }
        DROVEK_TRY_ASSIGN(const bool stored_claimable, check_and_insert(*connection, prepared));
        claimable = claimable || stored_claimable;
        out.push_back(prepared.job);
      }
      if (claimable) DROVEK_TRY(announce_claimable(*connection));
      return out;
    });
    if (stored.ok() || !connection->is_unique_violation(stored.error())) return stored;
  }
  return CoreError::invalid_input("enqueue_unique_batch: unique key contended across retries");
}

}  // namespace drovek::sql_ops
