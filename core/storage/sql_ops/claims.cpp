#include "core/storage/sql_ops/claims.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/storage/sql_ops/unreadable_jobs.hpp"

namespace drovek::sql_ops {

namespace {

constexpr std::string_view kTarget = "drovek::storage::sql_ops::claims";
constexpr std::int64_t kSingleClaimWindow = 100;
constexpr std::uint64_t kBatchWindowCap = 400;

bool expired(const Job& job, std::int64_t now) { return job.expires_at && *job.expires_at < now; }

// Expiry finishes the job where the claim meets it, and what waits on it
// with it, in the claim's own transaction: a failure undoes both, so no
// dependent is ever left waiting on a job that will never run.
Status expire(sql::Connection& connection, const Job& candidate, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto row, connection.query_one<Job>(sql::select_jobs_by_id(connection.dialect(), candidate.id),
                                                        sql::job_from_row));
  // Already finished by the cascade of a candidate expired before it.
  if (!row) return {};
  finish_job(*row, JobMove::Expire, now, "expired before execution");
  DROVEK_TRY(archive_job(connection, *row));
  return cascade_dependents(connection, row->id, kReasonDependencyCancelled, now, row->namespace_);
}

// A candidate as the claim's read found it, with why it cannot be claimed
// when it cannot.
struct Candidate {
  Job job;
  std::optional<UnreadableRow> unreadable;
};

// One queue in one transaction. Windows of candidates are read one
// after another (each starting after the last candidate of the one before) until
// `wanted` jobs are claimed or the queue has no more due jobs, so due jobs
// behind a long run of expired ones are still reached. Jobs waiting on
// dependencies are no candidates at all. A window is read only as far as it
// has to be: once it holds as many unexpired candidates as jobs are still
// wanted, the rest of it is left unread, since the walk would stop before
// reaching it. Reading and decoding a whole window for one job was most of a
// claim's cost. A candidate that cannot be read is set aside where the walk
// meets it, and the next window starts after the last one that could, so
// that the walk always moves on. A claim that comes up short (the queue has
// no more due jobs) then sets aside the queue's rows that cannot be read and
// lie outside the walk's range (unreadable_jobs.hpp): they hold up no job,
// so a busy queue need not look for them at every claim, which cost 4 % of
// a worker's jobs per second, and an idle one finds them at its next poll.
Result<std::vector<Job>> walk_candidates(sql::Connection& connection, const std::string& queue, std::int64_t now,
                                         const std::optional<std::string>& namespace_, std::size_t wanted,
                                         std::int64_t window, bool newest_first, const ExecutionOwner& owner) {
  const SqlDialect dialect = connection.dialect();
  return sql::run_transaction(connection, sql::TxKind::Write, [&]() -> Result<std::vector<Job>> {
    std::vector<Job> claimed;
    std::optional<sql::CandidatePosition> after;
    while (claimed.size() < wanted) {
      const std::size_t still_wanted = wanted - claimed.size();
      std::vector<Candidate> candidates;
      std::size_t unexpired = 0;
      bool read_all = true;
      DROVEK_TRY(connection.scan(
          sql::select_jobs_claim_candidates(dialect, queue, now, namespace_, window, newest_first, after),
          [&](const sql::Row& row) {
            // Before the row is read: reading a value converts its type.
            auto unreadable = unclaimable_candidate(row);
            const Candidate& candidate =
                candidates.emplace_back(Candidate{sql::job_from_listing_row(row), std::move(unreadable)});
            if (!candidate.unreadable && !expired(candidate.job, now)) ++unexpired;
            read_all = unexpired < still_wanted;
            return read_all;
          }));
      const Job* last_readable = nullptr;
      for (const auto& [candidate, unreadable] : candidates) {
        if (claimed.size() >= wanted) break;
        if (unreadable) {
          DROVEK_TRY(set_aside_row(connection, *unreadable, now));
          continue;
        }
        last_readable = &candidate;
        if (expired(candidate, now)) {
          DROVEK_TRY(expire(connection, candidate, now));
          continue;
        }
        DROVEK_TRY_ASSIGN(auto job, connection.query_one<Job>(sql::update_jobs_claim(dialect, candidate.id, now),
                                                              sql::job_from_row));
        if (!job) continue;
        if (owner) {
          DROVEK_TRY(delete_execution_claim(connection, job->id));
          DROVEK_TRY(connection.execute_deferred(sql::insert_execution_claims(dialect, job->id, *owner, now)));
        }
        claimed.push_back(std::move(*job));
      }
      if (read_all && static_cast<std::int64_t>(candidates.size()) < window) break;
      if (candidates.empty()) break;
      if (last_readable != nullptr) {
        after = sql::CandidatePosition{last_readable->priority, last_readable->scheduled_at, last_readable->id};
      }
    }
    if (claimed.size() < wanted) DROVEK_TRY(set_aside_unreadable(connection, queue, now));
    return claimed;
  });
}

// One queue. On PostgreSQL the claim is one statement, a round trip and
// its commit; only when it met expired candidates does the walk follow, to
// expire them and claim what is still wanted.
Result<std::vector<Job>> claim_from_queue(sql::ConnectionPool& pool, const std::string& queue, std::int64_t now,
                                          const std::optional<std::string>& namespace_, std::size_t wanted,
                                          std::int64_t window, bool newest_first, const ExecutionOwner& owner) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  if (connection->dialect() != SqlDialect::Postgres) {
    return walk_candidates(*connection, queue, now, namespace_, wanted, window, newest_first, owner);
  }
  std::vector<Job> claimed;
  std::int64_t expired_seen = 0;
  const auto claim = [&] {
    claimed.clear();
    return connection->scan(
        sql::claim_due_jobs_postgres(queue, now, namespace_, static_cast<std::int64_t>(wanted), newest_first, owner),
        [&](const sql::Row& row) {
          expired_seen = row.int64(sql::kClaimedExpiredColumn);
          if (!row.is_null(0)) claimed.push_back(sql::job_from_row(row));
          return true;
        });
  };
  // A row the server cannot send fails the statement that reads it whole,
  // at every claim that reaches it: the first `reached` candidates, where
  // it lies, are looked at row by row and it is set aside; then the step
  // runs once more.
  const auto past_unsendable = [&](auto&& step, std::int64_t reached) -> decltype(step()) {
    auto first = step();
    if (first.ok() || !connection->is_unsendable_row(first.error())) return first;
    DROVEK_TRY(set_aside_unsendable(*connection, queue, now, namespace_, reached, newest_first));
    return step();
  };
  DROVEK_TRY(past_unsendable(claim, static_cast<std::int64_t>(wanted)));
  if (expired_seen == 0 || claimed.size() >= wanted) return claimed;
  // The walk reads the expired candidates whole, and then its claims.
  auto more = past_unsendable(
      [&] { return walk_candidates(*connection, queue, now, namespace_, wanted - claimed.size(), window,
                                   newest_first, owner); },
      window);
  if (!more.ok()) {
    if (claimed.empty()) return std::move(more).error();
    // The statement's claims are committed: dropping them would leave them
    // Running with nobody to run them.
    log::error(kTarget, "claiming past expired jobs of queue {} failed; returning the {} jobs already claimed: {}",
               queue, claimed.size(), more.error().to_string());
    return claimed;
  }
  for (Job& job : more.value()) claimed.push_back(std::move(job));
  return claimed;
}

}  // namespace

Result<std::optional<Job>> claim_next(sql::ConnectionPool& pool, const std::vector<std::string>& queues,
                                      std::int64_t now, const std::optional<std::string>& namespace_, const DispatchOrderFlags& order,
                                      const ExecutionOwner& owner) {
  for (const auto& queue : queues) {
    DROVEK_TRY_ASSIGN(auto claimed, claim_from_queue(pool, queue, now, namespace_, 1, kSingleClaimWindow,
                                                     dispatches_newest_first(order, queue), owner));
    if (!claimed.empty()) return std::optional<Job>(std::move(claimed.front()));
  }
  return std::optional<Job>{};
}

Result<std::vector<Job>> claim_batch(sql::ConnectionPool& pool, const std::vector<std::string>& queues,
                                     std::int64_t now, const std::optional<std::string>& namespace_, std::uint64_t limit,
                                     const DispatchOrderFlags& order, const ExecutionOwner& owner) {
  std::vector<Job> result;
  for (const auto& queue : queues) {
    if (result.size() >= limit) break;
    const std::uint64_t wanted = limit - result.size();
    // min(4 x wanted, 400), without 4 x wanted overflowing for a huge limit.
    const auto window = static_cast<std::int64_t>(std::min(wanted, kBatchWindowCap / 4) * 4);
    auto claimed =
        claim_from_queue(pool, queue, now, namespace_, wanted, window, dispatches_newest_first(order, queue), owner);
    if (!claimed.ok()) {
      if (result.empty()) return std::move(claimed).error();
      log::error(kTarget, "claiming from queue {} failed; returning the {} jobs already claimed: {}", queue,
                 result.size(), claimed.error().to_string());
      return result;
    }
    for (auto& job : claimed.value()) result.push_back(std::move(job));
  }
  return result;
}

Status unclaim_job(sql::ConnectionPool& pool, const std::string& job_id, std::int64_t scheduled_at,
                   const std::optional<ExecutionClaim>& claim) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  const SqlDialect dialect = connection->dialect();
  if (!claim) {
    DROVEK_TRY_ASSIGN(const std::int64_t changed,
                      connection->execute(sql::update_jobs_unclaim(dialect, job_id, scheduled_at)));
    if (changed == 0) return job_not_found(job_id);
    return {};
  }
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    DROVEK_TRY_ASSIGN(const std::int64_t released,
                      connection->execute(sql::delete_execution_claims_held(dialect, job_id, *claim)));
    if (released == 0) return CoreError{ErrorKind::JobTakenBack, job_id};
    DROVEK_TRY_ASSIGN(const std::int64_t changed,
                      connection->execute(sql::update_jobs_unclaim(dialect, job_id, scheduled_at)));
    if (changed == 0) return job_not_found(job_id);
    return {};
  });
}

}  // namespace drovek::sql_ops
