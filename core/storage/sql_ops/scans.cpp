/*
 * Finds the running jobs that a worker has lost or overrun, and pairs each with the owner and
 * token of its claim. The time-out scan starts from jobs and drops those a live worker holds. The
 * lost-worker scan goes the other way, from claims outside the live list to their jobs, and then
 * adds jobs without a claim. The last scan lists what one owner holds. Where a row carries both
 * job and claim, the claim columns come straight after the listing columns.
 */
#include "core/storage/sql_ops/scans.hpp"

#include <map>
#include <string_view>
#include <unordered_set>

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/chunks.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"

namespace drovek::sql_ops {

namespace {

using Owners = std::map<std::string, ExecutionClaim>;  // job id -> its claim

// Claims owned by none of `live_workers`. The exclusion list is split into
// chunks like any other id list; a claim outside the whole list is one that
// every chunk's statement returns.
Result<Owners> claims_outside(sql::Connection& connection, const std::vector<std::string>& live_workers) {
  Owners outside;
  bool first = true;
  DROVEK_TRY(for_each_chunk(live_workers, [&](std::span<const std::string> chunk) -> Status {
    Owners found;
    DROVEK_TRY(connection.query(sql::select_execution_claims_not_owned_by(connection.dialect(), chunk),
                                [&](const sql::Row& row) -> Status {
                                  // Column 0 is the job id and the claim starts at column 1. The
                                  // id is the key by which the chunks are compared and the caller
                                  // finds the claim again.
                                  found.emplace(row.text(0), *claim_columns(row, 1));
                                  return {};
                                }));
    // The first chunk fills the map and later ones only shrink it. Without the flag the first
    // comparison would be against an empty map, and no claim would ever be found.
    if (first) {
      outside = std::move(found);
      first = false;
    } else {
      // Keeps the intersection. With live workers A, B, C and D in chunks of two, a claim of C is
      // returned for the chunk A, B but not for C, D, so it is erased; a claim of E is returned
      // for both and stays. A union would report live workers' claims as lost.
      std::erase_if(outside, [&](const auto& claim) { return !found.contains(claim.first); });
    }
    return {};
  }));
  return outside;
}

}  // namespace

Result<std::vector<ClaimedJob>> list_running_jobs(sql::ConnectionPool& pool, std::int64_t now,
                                                  const std::vector<std::string>& live_workers,
                                                  const std::optional<std::string>& namespace_) {
  // The set holds views into live_workers, so that vector must outlive it unchanged.
  const std::unordered_set<std::string_view> live(live_workers.begin(), live_workers.end());
  // The listing's size is the index of the first claim column, so it moves by itself when a
  // listing column is added.
  constexpr int kOwner = static_cast<int>(sql::job_listing_columns.size());
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  std::vector<ClaimedJob> found;
  DROVEK_TRY(connection->query(sql::select_jobs_running_timed_out(connection->dialect(), now, namespace_),
                               [&](const sql::Row& row) -> Status {
                                 ExecutionClaim held = claim_columns(row, kOwner).value_or(ExecutionClaim{});
                                 // A job without a claim has an empty owner and is kept, even if
                                 // the live list held an empty name.
                                 if (!held.owner.empty() && live.contains(held.owner)) return {};
                                 found.push_back(ClaimedJob{sql::job_from_listing_row(row), std::move(held.owner),
                                                            std::move(held.token)});
                                 return {};
                               }));
  return found;
}

Result<std::vector<ClaimedJob>> find_unclaimed_running_jobs(sql::ConnectionPool& pool,
                                                            const std::vector<std::string>& live_workers,
                                                            std::int64_t unclaimed_before,
                                                            const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  // One transaction, so the claims and the jobs come from one snapshot.
  return sql::run_transaction(*connection, sql::TxKind::Deferred, [&]() -> Result<std::vector<ClaimedJob>> {
    std::vector<ClaimedJob> found;
    // With no live worker named, every claim would count as outside the list, so claims are
    // skipped here; the scan for unclaimed jobs below still runs.
    if (!live_workers.empty()) {
      DROVEK_TRY_ASSIGN(const Owners owners, claims_outside(*connection, live_workers));
      std::vector<std::string> ids;
      ids.reserve(owners.size());
      for (const auto& [job_id, owner] : owners) ids.push_back(job_id);
      // Claims whose job is not running, or is in another namespace, yield no row here and so drop
      // out.
      DROVEK_TRY(for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
        return connection->query(sql::select_jobs_running_by_ids(dialect, chunk, namespace_),
                                 [&](const sql::Row& row) -> Status {
                                   Job job = sql::job_from_listing_row(row);
                                   // The lookup must come before the job is moved, which may empty
                                   // its id. It cannot miss, since the statement is given only ids
                                   // taken from this map.
                                   const ExecutionClaim& holder = owners.at(job.id);
                                   found.push_back(ClaimedJob{std::move(job), holder.owner, holder.token});
                                   return {};
                                 });
      }));
    }
    // Jobs found here have no claim, so within one snapshot they cannot repeat a job from the
    // claimed part.
    DROVEK_TRY(connection->query(sql::select_jobs_running_unclaimed(dialect, unclaimed_before, namespace_),
                                 [&](const sql::Row& row) -> Status {
                                   found.push_back(ClaimedJob{sql::job_from_listing_row(row), std::string()});
                                   return {};
                                 }));
    return found;
  });
}

Result<std::vector<ClaimedJob>> list_running_jobs_claimed_by(sql::ConnectionPool& pool, const std::string& owner,
                                                             const std::optional<std::string>& namespace_) {
  constexpr int kToken = static_cast<int>(sql::job_listing_columns.size());
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  std::vector<ClaimedJob> found;
  // The statement selects by owner alone; status and namespace are checked row by row below, where
  // two unset namespaces compare equal.
  DROVEK_TRY(connection->query(
      sql::select_execution_claims_of_owner_with_jobs(connection->dialect(), owner), [&](const sql::Row& row) -> Status {
        if (row.is_null(0)) return {};  // a claim whose job has gone
        Job job = sql::job_from_listing_row(row);
        // The worker's own jobs: running, of its namespace or, without one,
        // of none.
        if (job.status != JobStatus::Running || job.namespace_ != namespace_) return {};
        // The owner is the one asked for, so the row adds only the token and, one column later,
        // the claim time. A null token becomes an empty string.
        found.push_back(ClaimedJob{std::move(job), owner, row.is_null(kToken) ? std::string() : row.text(kToken),
                                   row.int64(kToken + 1)});
        return {};
      }));
  return found;
}

}  // namespace drovek::sql_ops
