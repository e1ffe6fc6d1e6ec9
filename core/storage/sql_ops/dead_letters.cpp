#include "core/storage/reruns.hpp"
#include "core/storage/sql_ops/dead_letters.hpp"

#include "core/json/document.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/sql_common/dead_letter_retry.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_ops/support.hpp"

namespace drovek::sql_ops {

namespace {

// The entry's metadata with the retry count set; metadata that is not a JSON
// object starts over empty. Keys come out sorted, nested ones too.
std::string retried_metadata(const DeadJobEntry& entry) {
  nlohmann::json object = nlohmann::json::object();
  if (entry.metadata) {
    auto parsed = json::parse_document(*entry.metadata);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  object["__dlq_retry_count"] = static_cast<std::int64_t>(entry.dlq_retry_count) + 1;
  // Invalid UTF-8 in stored text must not throw out of a maintenance step.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

NewJob job_request(const DeadJobEntry& entry) {
  NewJob request = rerun_of(entry);
  request.metadata = retried_metadata(entry);
  return request;
}

}  // namespace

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
  if (!entry || (namespace_ && entry->namespace_ != namespace_)) return job_not_found(entry_id);

  const Job job = job_new(job_request(*entry));
  const TopicFields origin = topic_fields_from_notes(job.notes);
  DROVEK_TRY(sql::run_transaction(*connection, sql::TxKind::Deferred, [&]() -> Status {
    DROVEK_TRY(connection->execute(sql::insert_jobs(dialect, job, origin)));
    DROVEK_TRY_ASSIGN(const std::int64_t removed, connection->execute(sql::delete_dead_letter_by_id(dialect, entry_id)));
    // A concurrent retry got there first: the rollback takes our job back.
    if (removed == 0) return job_not_found(entry_id);
    return {};
  }));
  return job.id;
}

}  // namespace drovek::sql_ops
