/*
 * Finds running jobs that need recovery, either by their time-out or by the owner of their claim.
 * The time-out scan is one statement; the claim scan first collects the claims held outside the
 * live workers, then loads the running jobs for those ids. Id lists pass through the chunk helper,
 * so both halves of the claim scan may take several statements and share one transaction.
 */
#include "core/storage/sqlite/jobs_scans.hpp"

#include <map>

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sqlite/chunks.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/transaction.hpp"

namespace drovek {

namespace {

using Owners = std::map<std::string, std::string>;  // job id -> claim owner

// Claims owned by none of `live_workers`. The exclusion list is split into
// chunks like any other id list; a claim outside the whole list is one that
// every chunk's statement returns.
Result<Owners> claims_outside(sqlite::Connection& connection, const std::vector<std::string>& live_workers) {
  Owners outside;
  // Tells the first chunk apart from an intersection that has become empty. Testing
  // `outside.empty()` instead would let a later chunk refill it with claims of live workers.
  bool first = true;
  DROVEK_TRY(sqlite::for_each_chunk(live_workers, [&](std::span<const std::string> chunk) -> Status {
    Owners found;
    DROVEK_TRY(connection.query(sql::select_execution_claims_not_owned_by(sqlite::kDialect, chunk),
                                [&](const sqlite::Row& row) -> Status {
                                  found.emplace(row.text(0), row.text(1));
                                  return {};
                                }));
    if (first) {
      outside = std::move(found);
      first = false;
    } else {
      // Keeps only claims this chunk returned too. With chunks [A] and [B] and claims j1 by A, j2
      // by B, j3 by C, the first returns j2 and j3, the second j1 and j3, which leaves j3.
      std::erase_if(outside, [&](const auto& claim) { return !found.contains(claim.first); });
    }
    return {};
  }));
  return outside;
}

}  // namespace

Result<std::vector<Job>> sqlite_list_running_jobs(const SqliteBackend& backend, std::int64_t now,
                                                  const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<Job>(sql::select_jobs_running_timed_out(sqlite::kDialect, now, namespace_),
                                    sqlite::job_from_listing_row);
}

Result<std::vector<ClaimedJob>> sqlite_find_unclaimed_running_jobs(const SqliteBackend& backend,
                                                                   const std::vector<std::string>& live_workers,
                                                                   const std::optional<std::string>& namespace_) {
  // Answered before a connection is borrowed; with nobody known to be alive, no claim is reported
  // as abandoned.
  if (live_workers.empty()) return std::vector<ClaimedJob>{};
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // One read transaction, so the claims and the jobs come from one snapshot.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Deferred, [&]() -> Result<std::vector<ClaimedJob>> {
    DROVEK_TRY_ASSIGN(const Owners owners, claims_outside(*connection, live_workers));
    std::vector<ClaimedJob> found;
    if (owners.empty()) return found;
    std::vector<std::string> ids;
    ids.reserve(owners.size());
    // Claims may belong to jobs that are not running, so these ids are candidates and the next
    // query does the filtering.
    for (const auto& [job_id, owner] : owners) ids.push_back(job_id);
    DROVEK_TRY(sqlite::for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
      return connection->query(sql::select_jobs_running_by_ids(sqlite::kDialect, chunk, namespace_),
                               [&](const sqlite::Row& row) -> Status {
                                 Job job = sqlite::job_from_listing_row(row);
                                 // The owner is looked up before `job` is moved from, because the
                                 // lookup needs its id. The queried ids are the keys of `owners`,
                                 // so `at` finds an entry for each job returned.
                                 std::string owner = owners.at(job.id);
                                 found.push_back(ClaimedJob{std::move(job), std::move(owner)});
                                 return {};
                               });
    }));
    return found;
  });
}

}  // namespace drovek
