/*
 * Lists dead-letter entries due for an automatic retry, and turns a single entry back into a live
 * job. A retry reads the full entry, builds a fresh job from it, then inserts the job and deletes
 * the entry in one transaction. The read happens before that transaction, so the deleted row count
 * decides whether the entry was still there to take.
 */
#include "core/storage/sqlite/dead_letter_retry.hpp"

#include "core/json/document.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/sql_common/dead_letter_retry.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// Reads columns by position, so the order must match select_dead_for_auto_retry. That query brings
// no payload, so entry.payload stays empty and, from the error on, each index is one lower than in
// entry_from_row: the error is column 4 here and 5 there.
DeadJobEntry listing_from_row(const sqlite::Row& row) {
  DeadJobEntry entry;
  entry.id = row.text(0);
  entry.original_job_id = row.text(1);
  entry.queue = row.text(2);
  entry.task_name = row.text(3);
  entry.error = row.opt_text(4);
  entry.retry_count = row.int32(5);
  entry.failed_at = row.int64(6);
  entry.metadata = row.opt_text(7);
  entry.notes = row.opt_text(8);
  entry.priority = row.int32(9);
  entry.max_retries = row.int32(10);
  entry.timeout_ms = row.int64(11);
  entry.result_ttl_ms = row.opt_int64(12);
  entry.namespace_ = row.opt_text(13);
  entry.dlq_retry_count = row.int32(14);
  return entry;
}

// Matches the column order of select_dead_letter_by_id. The payload sits at column 4, and the
// retry needs it to rebuild the job.
DeadJobEntry entry_from_row(const sqlite::Row& row) {
  DeadJobEntry entry;
  entry.id = row.text(0);
  entry.original_job_id = row.text(1);
  entry.queue = row.text(2);
  entry.task_name = row.text(3);
  entry.payload = row.blob(4);
  entry.error = row.opt_text(5);
  entry.retry_count = row.int32(6);
  entry.failed_at = row.int64(7);
  entry.metadata = row.opt_text(8);
  entry.notes = row.opt_text(9);
  entry.priority = row.int32(10);
  entry.max_retries = row.int32(11);
  entry.timeout_ms = row.int64(12);
  entry.result_ttl_ms = row.opt_int64(13);
  entry.namespace_ = row.opt_text(14);
  entry.dlq_retry_count = row.int32(15);
  return entry;
}

CoreError not_found(const std::string& entry_id) { return CoreError(ErrorKind::JobNotFound, entry_id); }

// The entry's metadata with the retry count set; metadata that is not a JSON
// object starts over empty. Keys come out sorted, nested ones too.
std::string retried_metadata(const DeadJobEntry& entry) {
  nlohmann::json object = nlohmann::json::object();
  if (entry.metadata) {
    auto parsed = json::parse_document(*entry.metadata);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  // Replaces any count already in the metadata, using the entry's own column as the source: a
  // dlq_retry_count of 2 is written as 3. Widening before the addition keeps the largest 32-bit
  // count from overflowing.
  object["__dlq_retry_count"] = static_cast<std::int64_t>(entry.dlq_retry_count) + 1;
  // Invalid UTF-8 in stored text must not throw out of a maintenance step.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Carries over what defines the work and its limits, but not the old error or retry_count, so the
// new job does not start with its attempts already used up.
NewJob job_request(const DeadJobEntry& entry) {
  NewJob request;
  request.queue = entry.queue;
  request.task_name = entry.task_name;
  request.payload = entry.payload;
  request.priority = entry.priority;
  request.max_retries = entry.max_retries;
  request.timeout_ms = entry.timeout_ms;
  request.result_ttl_ms = entry.result_ttl_ms;
  request.notes = entry.notes;
  request.namespace_ = entry.namespace_;
  request.metadata = retried_metadata(entry);
  // Due at once: the original schedule is not restored.
  request.scheduled_at = now_ms();
  return request;
}

}  // namespace

Result<std::vector<DeadJobEntry>> sqlite_list_dead_for_auto_retry(const SqliteBackend& backend, std::int64_t cutoff,
                                                                  std::int32_t retry_ceiling,
                                                                  const std::optional<std::string>& namespace_,
                                                                  const std::vector<std::string>& queues,
                                                                  std::int64_t limit) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<DeadJobEntry>(
      sql::select_dead_for_auto_retry(sqlite::kDialect, cutoff, retry_ceiling, namespace_, queues, limit),
      listing_from_row);
}

Result<std::string> sqlite_retry_dead(const SqliteBackend& backend, const std::string& entry_id,
                                      const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const auto entry, connection->query_one<DeadJobEntry>(
                                          sql::select_dead_letter_by_id(sqlite::kDialect, entry_id), entry_from_row));
  if (!entry) return not_found(entry_id);
  // An entry in another namespace, or in none, gets the same answer as a missing one, so the
  // caller cannot tell that it exists. Without a namespace from the caller, an entry of any
  // namespace may be retried.
  if (namespace_ && entry->namespace_ != namespace_) return not_found(entry_id);

  const Job job = job_new(job_request(*entry));
  // The insert takes the topic fields separately from the job, so they are worked out again from
  // the notes the entry kept.
  const TopicFields origin = topic_fields_from_notes(job.notes);
  DROVEK_TRY(sqlite::run_transaction(*connection, sqlite::TxMode::Deferred, [&]() -> Status {
    // Inserting and deleting together means a failure leaves either the entry or the new job,
    // never both and never neither. If two callers retry one entry, the later delete removes 0
    // rows and its insert is undone.
    DROVEK_TRY(connection->execute(sql::insert_jobs(sqlite::kDialect, job, origin)));
    DROVEK_TRY_ASSIGN(const std::int64_t removed,
                      connection->execute(sql::delete_dead_letter_by_id(sqlite::kDialect, entry_id)));
    // A concurrent retry got there first: the rollback takes our job back.
    if (removed == 0) return not_found(entry_id);
    return {};
  }));
  // This is the id of the new job; the dead-letter entry's id no longer leads anywhere.
  return job.id;
}

}  // namespace drovek
