// The operator's tools for work that ended badly or long ago: dead letters,
// forcing a stuck job back, replays, the archive and purges by age, and the
// retention preview.
#include <fmt/format.h>

#include <limits>

#include "core/scheduler/retention.hpp"
#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/dict_builder.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/paging.hpp"
#include "python/py_queue/retention_argument.hpp"

namespace drovek::python {

namespace {

// Makes Python objects, so it must run with the GIL held: its callers pass it entries already
// fetched. The order of the entries is kept, and no entries give an empty list.
std::vector<bind::Ref> dead_letter_dicts(const std::vector<DeadJobEntry>& entries) {
  std::vector<bind::Ref> dicts;
  dicts.reserve(entries.size());
  for (const DeadJobEntry& entry : entries) {
    // take() moves the dict out of the temporary builder. If a set() fails, the exception releases
    // this dict and those already in the vector.
    dicts.push_back(DictBuilder()
                        .set("id", entry.id)
                        .set("original_job_id", entry.original_job_id)
                        .set("queue", entry.queue)
                        .set("task_name", entry.task_name)
                        .set("error", entry.error)
                        .set("retry_count", entry.retry_count)
                        .set("failed_at", entry.failed_at)
                        .set("metadata", entry.metadata)
                        .set("dlq_retry_count", entry.dlq_retry_count)
                        .take());
  }
  return dicts;
}

// now - seconds × 1000, both steps saturating; a negative age lies ahead.
std::int64_t age_cutoff(std::int64_t older_than_seconds) {
  // With now at 1,000,000 ms, an age of 60 gives 940,000 and an age of -60 gives 1,060,000. An age
  // too large to multiply yields a cutoff far before the epoch instead of wrapping round into the
  // future.
  return sat_sub(now_ms(), sat_mul(older_than_seconds, 1000));
}

// Offset paging, confined to the queue's namespace. The store is read without the GIL, and the
// dicts are made once it is held again.
std::vector<bind::Ref> dead_letters(const PyQueue& queue, std::int64_t limit, std::int64_t offset) {
  check_limit_and_offset(limit, offset);
  return dead_letter_dicts(
      bind::unwrap_without_gil([&] { return storage_dead_letters(queue.backend, limit, offset, queue.namespace_); }));
}

// Pages by position instead of offset: the cursor names the last row already seen, so the caller
// needs to keep nothing else between calls.
bind::Ref dead_letters_after(const PyQueue& queue, std::int64_t limit, std::optional<std::string> after) {
  // Checked before the store is touched; there is no offset to check in this form.
  check_limit(limit);
  const std::optional<PagePosition> cursor = parse_optional_cursor(after);
  const std::vector<DeadJobEntry> entries = bind::unwrap_without_gil(
      [&] { return storage_dead_letters_after(queue.backend, limit, cursor, queue.namespace_); });
  // The empty test comes first because back() on an empty vector is undefined. With a limit of 10,
  // ten rows give a cursor made of the last row's failed_at and id, and seven rows give None. Only
  // the count and the limit are compared, so a final page that happens to be full still yields a
  // cursor, and the page after it is empty.
  const std::optional<std::string> next_page =
      entries.empty() ? std::nullopt : next_cursor(entries.size(), limit, entries.back().failed_at, entries.back().id);
  bind::Ref page = bind::to_py(dead_letter_dicts(entries));
  bind::Ref next = bind::to_py(next_page);
  // PyTuple_Pack takes references of its own, so page and next can release theirs on return.
  return bind::check(PyTuple_Pack(2, page.get(), next.get()));
}

// The task name goes to the store with the limit and offset, so no filtering is done here on a
// page already cut.
std::vector<bind::Ref> dead_letters_by_task(const PyQueue& queue, std::string task_name, std::int64_t limit,
                                            std::int64_t offset) {
  check_limit_and_offset(limit, offset);
  return dead_letter_dicts(bind::unwrap_without_gil(
      [&] { return storage_dead_letters_by_task(queue.backend, task_name, limit, offset, queue.namespace_); }));
}

// A retried entry became the job of its own id, so an entry that is gone
// while that job exists was retried already, by this caller or another.
// A dead job, though, is what a caller holding the id a job was enqueued
// under meets: no dead letter has that id, as the error says first, and
// its dead letter was given an id of its own, which the caller is pointed
// to.
std::string retry_dead(const PyQueue& queue, std::string dead_id) {
  // The return type is spelled out because the branches return both Result and CoreError values.
  // Both store calls run in this one stretch without the GIL, and the outcome is turned into a
  // value or an exception at the end.
  return bind::unwrap_without_gil([&]() -> Result<std::string> {
    Result<std::string> retried = storage_retry_dead(queue.backend, dead_id, queue.namespace_);
    // Only a missing dead letter needs explaining. A success or an error of another kind goes back
    // unchanged.
    if (retried.ok() || retried.error().kind() != ErrorKind::JobNotFound) return retried;
    // Looks for a job under the same id and in the same namespace, since a retry keeps the dead
    // letter's id.
    const Result<std::optional<Job>> job = storage_get_job(queue.backend, dead_id, queue.namespace_);
    // If this second lookup fails or finds nothing, the first error is still the one reported, so
    // the caller sees why the retry itself failed.
    if (!job.ok() || !*job) return retried;
    // Say job J died and left dead letter D. Asking to retry J finds job J dead and points to the
    // entry whose original_job_id is J. Asking for D a second time finds job D, and if that is
    // pending the message below says it was already retried. Should job D have died as well, this
    // branch applies to it just as it did to J.
    if ((*job)->status == JobStatus::Dead) {
      return CoreError::invalid_input(
          fmt::format("{}; it is the id of a job, now dead, and its dead letter has an id of its own: dead_letters() "
                      "lists it with original_job_id {} until it is retried, deleted or purged",
                      retried.error().to_string(), dead_id));
    }
    return CoreError::invalid_input(fmt::format("dead letter {} was already retried: it is the job of the same id, now {}",
                                                dead_id, job_status_lower_name((*job)->status)));
  });
}

// The id is looked up within the queue's namespace, as retry_dead does, so both act on the same
// set of entries.
bool delete_dead(const PyQueue& queue, std::string dead_id) {
  return bind::unwrap_without_gil([&] { return storage_delete_dead(queue.backend, dead_id, queue.namespace_); });
}

// The cutoff is worked out inside the lambda, right before the purge. An age of 0 puts it at the
// present moment.
std::uint64_t purge_dead(const PyQueue& queue, std::int64_t older_than_seconds) {
  return bind::unwrap_without_gil(
      [&] { return storage_purge_dead(queue.backend, age_cutoff(older_than_seconds)); });
}

std::uint64_t purge_dead_by_task(const PyQueue& queue, std::string task_name) {
  return bind::unwrap_without_gil([&] { return storage_purge_dead_by_task(queue.backend, task_name); });
}

bool requeue_job(const PyQueue& queue, std::string job_id) {
  return bind::unwrap_without_gil([&] { return storage_requeue_job(queue.backend, job_id, now_ms()); });
}

// The store reports an unknown job as an empty optional, not as an error, so that case is turned
// into an exception here. Other failures have already raised in the unwrap.
std::string replay_job(const PyQueue& queue, std::string job_id) {
  std::optional<std::string> replay =
      bind::unwrap_without_gil([&] { return storage_replay_job(queue.backend, job_id, queue.namespace_); });
  if (!replay) bind::raise_value_error("Job not found: " + job_id);
  return *replay;
}

// A job with no replay records gives an empty list, not an error.
std::vector<bind::Ref> get_replay_history(const PyQueue& queue, std::string job_id) {
  const std::vector<ReplayRecord> records =
      bind::unwrap_without_gil([&] { return storage_get_replay_history(queue.backend, job_id); });
  std::vector<bind::Ref> dicts;
  dicts.reserve(records.size());
  for (const ReplayRecord& record : records) {
    // Each record ties two jobs together by id and carries an error field for each side, so a
    // caller can compare the original run with its replay.
    dicts.push_back(DictBuilder()
                        .set("id", record.id)
                        .set("original_job_id", record.original_job_id)
                        .set("replay_job_id", record.replay_job_id)
                        .set("replayed_at", record.replayed_at)
                        .set("original_error", record.original_error)
                        .set("replay_error", record.replay_error)
                        .take());
  }
  return dicts;
}

// An age of 86400 means a cutoff 86,400,000 ms before now; the count that comes back is the
// store's own.
std::uint64_t archive_old_jobs(const PyQueue& queue, std::int64_t older_than_seconds) {
  return bind::unwrap_without_gil(
      [&] { return storage_archive_old_jobs(queue.backend, age_cutoff(older_than_seconds)); });
}

// Uses the same cutoff arithmetic as archive_old_jobs and purge_dead, so equal ages mean the same
// span in all three.
std::uint64_t purge_completed(const PyQueue& queue, std::int64_t older_than_seconds) {
  return bind::unwrap_without_gil(
      [&] { return storage_purge_completed(queue.backend, age_cutoff(older_than_seconds)); });
}

std::string dry_run_retention(const PyQueue& queue, std::optional<RetentionArgument> retention) {
  // Candidate windows stand alone: the queue's result time-to-live is only
  // the fallback of its own configuration.
  std::optional<scheduler::RetentionConfig> config = queue.retention;
  // Already in milliseconds, unlike the seconds that the purge methods take.
  std::optional<std::int64_t> fallback = queue.result_ttl_ms;
  if (retention) {
    // Parsed before the GIL is released, so a malformed argument raises before the store is read.
    // An empty map still counts as given: it takes this branch and does not fall back to the
    // queue's own windows.
    config = parse_retention_config(retention);
    fallback = std::nullopt;
  }
  // Config and fallback are plain C++ values by now, so the report can be built without the GIL.
  // The clock is read inside, so the counts refer to the moment the report starts.
  return bind::unwrap_without_gil([&] {
    return scheduler::retention_dry_run_report(queue.backend, config, fallback, queue.namespace_, now_ms());
  });
}

// Reads what was published in the store, not this queue object's own retention settings, so it can
// differ from the windows dry_run_retention uses by default.
std::optional<std::string> effective_retention(const PyQueue& queue) {
  return bind::unwrap_without_gil(
      [&] { return scheduler::read_effective_retention(queue.backend, queue.namespace_); });
}

}  // namespace

// The C++ functions declare no default values, so limits such as 10 stand only in these signature
// lines. A changed parameter list needs its string changed with it.
void add_history_methods(QueueClass& queue_class) {
  queue_class
      .method<&dead_letters>("dead_letters($self, limit=10, offset=0)\n--\n\nList dead letter queue entries.")
      .method<&dead_letters_after>(
          "dead_letters_after($self, limit=10, after=None)\n--\n\n"
          "Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`.")
      .method<&dead_letters_by_task>(
          "dead_letters_by_task($self, task_name, limit=10, offset=0)\n--\n\n"
          "List dead letter queue entries for a single task, newest first.")
      .method<&retry_dead>("retry_dead($self, dead_id)\n--\n\nRe-enqueue a dead letter job. Returns new job ID, which is the "
                           "dead letter's own id. A dead letter retried already (by this caller or another) raises "
                           "RuntimeError saying so.")
      .method<&delete_dead>(
          "delete_dead($self, dead_id)\n--\n\nDelete a single dead letter entry without re-enqueueing.")
      .method<&purge_dead>(
          "purge_dead($self, older_than_seconds)\n--\n\nPurge dead letter entries older than given seconds ago.")
      .method<&purge_dead_by_task>(
          "purge_dead_by_task($self, task_name)\n--\n\n"
          "Purge every dead letter entry for a task. Returns the count removed.")
      .method<&requeue_job>(
          "requeue_job($self, job_id)\n--\n\n"
          "Force a stuck Running job back to Pending, releasing its execution\n"
          "claim. Returns false when the job is missing or not Running.")
      .method<&replay_job>(
          "replay_job($self, job_id)\n--\n\nCreate a replay of an existing job (re-enqueue with same payload).")
      .method<&get_replay_history>("get_replay_history($self, job_id)\n--\n\nGet replay history for a job.")
      .method<&archive_old_jobs>(
          "archive_old_jobs($self, older_than_seconds)\n--\n\n"
          "Archive completed/dead/cancelled jobs older than cutoff (seconds ago).")
      .method<&purge_completed>(
          "purge_completed($self, older_than_seconds)\n--\n\n"
          "Purge completed jobs older than given seconds ago. Returns count deleted.")
      .method<&dry_run_retention>(
          "dry_run_retention($self, retention=None)\n--\n\n"
          "Count what a retention purge would delete right now, without deleting\n"
          "anything. Returns the preview as a JSON object: \"enabled\", \"defaulted\"\n"
          "(true when no window was configured and the defaults apply),\n"
          "\"namespace\", \"reference_time\" (ms since the epoch), \"windows\" (each\n"
          "kind's \"<kind>_ttl_ms\", null for a kind kept for ever), \"counts\" (by\n"
          "kind: archived_jobs, dead_letter, task_logs, task_metrics, job_errors)\n"
          "and \"total\".\n\n"
          "With no `retention` argument the preview uses this queue's configured (or\n"
          "default-recommended) windows. Passing candidate windows previews those\n"
          "instead \u2014 so an operator can size a window before setting it, without\n"
          "reconfiguring a worker. An explicit empty map previews a disabled policy.")
      .method<&effective_retention>(
          "effective_retention($self)\n--\n\n"
          "The retention windows the elected cleaner last published for this\n"
          "queue's namespace, or ``None`` if no worker has swept yet: a JSON\n"
          "object with \"enabled\", \"defaulted\", \"namespace\", \"reported_at\" (ms\n"
          "since the epoch) and \"windows\", as in ``dry_run_retention``.");
}

}  // namespace drovek::python
