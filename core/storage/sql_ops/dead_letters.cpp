/*
 * Finds dead letters that may be retried and turns one back into a pending job. The listing is a
 * single query whose rows carry no payload, so retry_dead reads the full entry again by its id and
 * builds the job from that. Building the job touches no table; only the delete of the entry and
 * the insert of the job share the transaction. Both functions return the first error they meet.
 */
#include "core/storage/reruns.hpp"
#include "core/storage/sql_ops/dead_letters.hpp"

#include "core/storage/job_origin.hpp"
#include "core/storage/sql_common/dead_letter_retry.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_ops/change_notice.hpp"
#include "core/storage/sql_ops/support.hpp"

namespace drovek::sql_ops {

Result<std::vector<DeadJobEntry>> list_dead_for_auto_retry(sql::ConnectionPool& pool, std::int64_t cutoff,
                                                           std::int32_t retry_ceiling,
                                                           const std::optional<std::string>& namespace_,
                                                           const std::vector<std::string>& queues,
                                                           std::int64_t limit) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<DeadJobEntry>(
      sql::select_dead_for_auto_retry(connection->dialect(), cutoff, retry_ceiling, namespace_, queues, limit),
      sql::dead_letter_from_listing_row);
}

Result<std::string> retry_dead(sql::ConnectionPool& pool, const std::string& entry_id,
                               const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY_ASSIGN(const auto entry, connection->query_one<DeadJobEntry>(sql::select_dead_letter_by_id(dialect, entry_id),
                                                                          sql::dead_letter_from_row));
  // Without a namespace any entry is accepted. With one, an entry that has no namespace differs
  // too and is reported as not found.
  if (!entry || (namespace_ && entry->namespace_ != namespace_)) return job_not_found(entry_id);

  // A refusal returns here, before the transaction starts, so the entry stays where it is.
  DROVEK_TRY_ASSIGN(NewJob request, dead_letter_retry(*entry));
  const Job job = job_new(std::move(request));
  const TopicFields origin = topic_fields_from_notes(job.notes);
  DROVEK_TRY(sql::run_transaction(*connection, sql::TxKind::Deferred, [&]() -> Status {
    // The entry leaves first: a concurrent retry that got there first has
    // taken it (and made the job of its id), so this one stores nothing.
    DROVEK_TRY_ASSIGN(const std::int64_t removed, connection->execute(sql::delete_dead_letter_by_id(dialect, entry_id)));
    if (removed == 0) return job_not_found(entry_id);
    DROVEK_TRY(connection->execute(sql::insert_jobs(dialect, job, origin)));
    // The 0 is the count of unfinished dependencies: the new job is inserted with no edges, so it
    // waits for no other job.
    if (claimable_at_once(job, 0, now_ms())) return announce_claimable(*connection);
    return {};
  }));
  return job.id;
}

}  // namespace drovek::sql_ops
