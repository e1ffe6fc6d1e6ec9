/*
 * Builds the SQL text and bound values for storing, finding, claiming, retrying and deleting jobs,
 * and for their dependencies, dead letters and execution claims. Nothing is run here: each builder
 * returns a statement for the caller to execute. Marks are plain question marks matched by
 * position, so values must be pushed in the order their marks appear in the text. Small helpers
 * add the optional parts, extending text and values together.
 */
#include "core/storage/sqlite/job_statements.hpp"

#include <fmt/format.h>

#include "core/storage/job_state.hpp"

namespace drovek::sqlite::stmt {

namespace {

// The order is a contract with the row reader, which goes by position: moving or inserting a
// column shifts the values after it. The first 23 match the archived list; has_deps and
// debounce_key come last so that both lists can share that prefix.
constexpr std::string_view kJobColumns =
    "`jobs`.`id`, `jobs`.`queue`, `jobs`.`task_name`, `jobs`.`payload`, `jobs`.`status`, `jobs`.`priority`, "
    "`jobs`.`created_at`, `jobs`.`scheduled_at`, `jobs`.`started_at`, `jobs`.`completed_at`, "
    "`jobs`.`retry_count`, `jobs`.`max_retries`, `jobs`.`result`, `jobs`.`error`, `jobs`.`timeout_ms`, "
    "`jobs`.`unique_key`, `jobs`.`progress`, `jobs`.`metadata`, `jobs`.`notes`, `jobs`.`cancel_requested`, "
    "`jobs`.`expires_at`, `jobs`.`result_ttl_ms`, `jobs`.`namespace`, `jobs`.`has_deps`, `jobs`.`debounce_key`";

constexpr std::string_view kArchivedJobColumns =
    "`archived_jobs`.`id`, `archived_jobs`.`queue`, `archived_jobs`.`task_name`, `archived_jobs`.`payload`, "
    "`archived_jobs`.`status`, `archived_jobs`.`priority`, `archived_jobs`.`created_at`, "
    "`archived_jobs`.`scheduled_at`, `archived_jobs`.`started_at`, `archived_jobs`.`completed_at`, "
    "`archived_jobs`.`retry_count`, `archived_jobs`.`max_retries`, `archived_jobs`.`result`, "
    "`archived_jobs`.`error`, `archived_jobs`.`timeout_ms`, `archived_jobs`.`unique_key`, "
    "`archived_jobs`.`progress`, `archived_jobs`.`metadata`, `archived_jobs`.`notes`, "
    "`archived_jobs`.`cancel_requested`, `archived_jobs`.`expires_at`, `archived_jobs`.`result_ttl_ms`, "
    "`archived_jobs`.`namespace`";

std::int32_t status_bind(JobStatus status) { return static_cast<std::int32_t>(status); }

// An INSERT naming only the columns whose value is present.
class InsertRow {
 public:
  explicit InsertRow(std::string_view table) : table_(table) {}
  template <class T>
  InsertRow& add(std::string_view column, T value) {
    // Names and values grow in step, so the nth column belongs to the nth bound value.
    columns_.push_back(fmt::format("`{}`", column));
    binds_.emplace_back(std::move(value));
    return *this;
  }
  template <class T>
  InsertRow& add(std::string_view column, const std::optional<T>& value) {
    // An absent value leaves its column out of the INSERT, so the table's default applies, which
    // is NULL unless the schema sets another. For an optional argument this overload is chosen
    // over the generic one as the more specialised.
    if (value) add(column, *value);
    return *this;
  }
  // Moves the values out, so a builder can be finished once.
  SqlStatement finish() {
    std::vector<std::string> marks(binds_.size(), "?");
    return {fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table_, fmt::join(columns_, ", "),
                        fmt::join(marks, ", ")),
            std::move(binds_)};
  }

 private:
  // A view, not a copy: the table name must outlive the builder, as the string literals passed
  // below do.
  std::string_view table_;
  std::vector<std::string> columns_;
  std::vector<SqlValue> binds_;
};

// "(`t`.`c` IN (?, ?))", or "(1=0)" for no ids: IN () is not SQL.
std::string in_list(std::string_view column, std::span<const std::string> ids, std::vector<SqlValue>& binds) {
  // Nothing is bound in this case, which keeps marks and values equal in number.
  if (ids.empty()) return "(1=0)";
  std::vector<std::string> marks(ids.size(), "?");
  // The ids go after whatever is already in binds, so conditions to the left of the list must have
  // pushed their values before this call.
  for (const auto& id : ids) binds.emplace_back(id);
  return fmt::format("({} IN ({}))", column, fmt::join(marks, ", "));
}

std::string and_namespace(std::string condition, std::string_view column, const OptText& namespace_,
                          std::vector<SqlValue>& binds) {
  // No namespace means no filter, so rows of all namespaces match, not just those without one.
  if (!namespace_) return condition;
  // The new mark stands to the right of the condition, so the condition's own values must already
  // be in binds.
  binds.emplace_back(*namespace_);
  return fmt::format("({} AND ({} = ?))", condition, column);
}

}  // namespace

SqlStatement insert_jobs(const Job& job, const TopicFields& origin) {
  // Writes a job as it is when first stored: started_at, completed_at, result, error and progress
  // are left out even if the given job has them. The topic and subscription come from origin, not
  // from the job.
  return InsertRow("jobs")
      .add("id", job.id)
      .add("queue", job.queue)
      .add("task_name", job.task_name)
      .add("payload", job.payload)
      .add("status", status_bind(job.status))
      .add("priority", job.priority)
      .add("created_at", job.created_at)
      .add("scheduled_at", job.scheduled_at)
      .add("retry_count", job.retry_count)
      .add("max_retries", job.max_retries)
      .add("timeout_ms", job.timeout_ms)
      .add("unique_key", job.unique_key)
      .add("metadata", job.metadata)
      .add("notes", job.notes)
      .add("cancel_requested", std::int32_t{job.cancel_requested ? 1 : 0})
      .add("expires_at", job.expires_at)
      .add("result_ttl_ms", job.result_ttl_ms)
      .add("namespace", job.namespace_)
      .add("has_deps", job.has_deps)
      .add("topic", origin.topic)
      .add("subscription_name", origin.subscription_name)
      .add("debounce_key", job.debounce_key)
      .finish();
}

// One row is one edge: job_id waits for depends_on_job_id. Swapping the two would turn the graph
// round, and both are strings, so the compiler would not notice.
SqlStatement insert_job_dependencies(const std::string& id, const std::string& job_id,
                                     const std::string& depends_on_job_id) {
  return InsertRow("job_dependencies")
      .add("id", id)
      .add("job_id", job_id)
      .add("depends_on_job_id", depends_on_job_id)
      .finish();
}

// Unlike the insert into jobs, this keeps the outcome: start and completion times, result, error
// and progress. The dependencies flag, the debounce key and the topic fields are not carried over.
SqlStatement insert_archived_jobs(const Job& job) {
  return InsertRow("archived_jobs")
      .add("id", job.id)
      .add("queue", job.queue)
      .add("task_name", job.task_name)
      .add("payload", job.payload)
      .add("status", status_bind(job.status))
      .add("priority", job.priority)
      .add("created_at", job.created_at)
      .add("scheduled_at", job.scheduled_at)
      .add("started_at", job.started_at)
      .add("completed_at", job.completed_at)
      .add("retry_count", job.retry_count)
      .add("max_retries", job.max_retries)
      .add("result", job.result)
      .add("error", job.error)
      .add("timeout_ms", job.timeout_ms)
      .add("unique_key", job.unique_key)
      .add("progress", job.progress)
      .add("metadata", job.metadata)
      .add("notes", job.notes)
      .add("cancel_requested", std::int32_t{job.cancel_requested ? 1 : 0})
      .add("expires_at", job.expires_at)
      .add("result_ttl_ms", job.result_ttl_ms)
      .add("namespace", job.namespace_)
      .finish();
}

SqlStatement insert_dead_letter(const DeadLetterRow& row) {
  // The pointer is dereferenced unchecked, so the row must refer to a job that is still alive.
  const Job& job = *row.job;
  // The entry has its own id and keeps the job's as original_job_id. Error and metadata come from
  // the row, whereas notes and the retry settings come from the job.
  return InsertRow("dead_letter")
      .add("id", row.id)
      .add("original_job_id", job.id)
      .add("queue", job.queue)
      .add("task_name", job.task_name)
      .add("payload", job.payload)
      .add("error", row.error)
      .add("retry_count", job.retry_count)
      .add("failed_at", row.failed_at)
      .add("metadata", row.metadata)
      .add("notes", job.notes)
      .add("priority", job.priority)
      .add("max_retries", job.max_retries)
      .add("timeout_ms", job.timeout_ms)
      .add("result_ttl_ms", job.result_ttl_ms)
      .add("namespace", job.namespace_)
      .add("dlq_retry_count", row.dlq_retry_count)
      .add("topic", row.origin.topic)
      .add("subscription_name", row.origin.subscription_name)
      .finish();
}

// A plain INSERT without a conflict clause, so a job that is already claimed shows up as a
// constraint error instead of overwriting the holder.
SqlStatement insert_execution_claims(const std::string& job_id, const std::string& worker_id,
                                     std::int64_t claimed_at) {
  return InsertRow("execution_claims")
      .add("job_id", job_id)
      .add("worker_id", worker_id)
      .add("claimed_at", claimed_at)
      .finish();
}

SqlStatement select_jobs_by_id(const std::string& id) {
  return {fmt::format("SELECT {} FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?", kJobColumns), {id, std::int64_t{1}}};
}

SqlStatement select_archived_jobs_by_id(const std::string& id) {
  return {fmt::format("SELECT {} FROM `archived_jobs` WHERE (`archived_jobs`.`id` = ?) LIMIT ?", kArchivedJobColumns),
          {id, std::int64_t{1}}};
}

// A key is held only while its job is Pending or Running; a job that has finished does not match,
// even if its row is still in the table.
SqlStatement select_jobs_by_unique_key(const std::string& unique_key) {
  return {fmt::format("SELECT {} FROM `jobs` WHERE ((`jobs`.`unique_key` = ?) AND (`jobs`.`status` IN (?, ?))) "
                      "LIMIT ?",
                      kJobColumns),
          {unique_key, status_bind(JobStatus::Pending), status_bind(JobStatus::Running), std::int64_t{1}}};
}

SqlStatement select_jobs_by_id_and_status(const std::string& id, JobStatus status, const OptText& namespace_) {
  std::vector<SqlValue> binds{id, status_bind(status)};
  const std::string condition =
      and_namespace("((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))", "`jobs`.`namespace`", namespace_, binds);
  // LIMIT has the last mark, so its value is pushed after the optional namespace.
  binds.emplace_back(std::int64_t{1});
  return {fmt::format("SELECT {} FROM `jobs` WHERE {} LIMIT ?", kJobColumns, condition), std::move(binds)};
}

// Ids that are missing or in another status simply give no row, and without an ORDER BY the rows
// need not follow the order of ids. Callers must match them up by id.
SqlStatement select_jobs_by_ids_and_status(std::span<const std::string> ids, JobStatus status,
                                           const OptText& namespace_) {
  std::vector<SqlValue> binds;
  std::string condition = in_list("`jobs`.`id`", ids, binds);
  // The status mark follows the list. Two ids with a namespace bind as id, id, status, namespace.
  binds.emplace_back(status_bind(status));
  condition = and_namespace(fmt::format("({} AND (`jobs`.`status` = ?))", condition), "`jobs`.`namespace`",
                            namespace_, binds);
  return {fmt::format("SELECT {} FROM `jobs` WHERE {}", kJobColumns, condition), std::move(binds)};
}

SqlStatement select_jobs_claim_candidates(const std::string& queue, std::int64_t now, const OptText& namespace_,
                                          std::int64_t limit, bool last_in_first_out,
                                          const std::optional<CandidatePosition>& after) {
  // The time test is inclusive: a job scheduled for exactly now is a candidate.
  std::vector<SqlValue> binds{queue, status_bind(JobStatus::Pending), now};
  std::string condition = "(((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`scheduled_at` <= ?))";
  condition = and_namespace(std::move(condition), "`jobs`.`namespace`", namespace_, binds);
  // Must agree with the sort direction below: rows that come later have greater values when
  // ascending and smaller ones when descending.
  const std::string_view later = last_in_first_out ? "<" : ">";
  if (after) {
    // The rows after `after` in the order below, so a reader can go on past
    // a window of candidates that were all held back.
    condition = fmt::format(
        "({} AND ((`jobs`.`priority` < ?) OR ((`jobs`.`priority` = ?) AND ((`jobs`.`scheduled_at` {} ?) OR "
        "((`jobs`.`scheduled_at` = ?) AND (`jobs`.`id` {} ?))))))",
        condition, later, later);
    // Priority and time are bound twice, once for the strict comparison and once for the tie.
    // After priority 5, time 100, id b in ascending order come the rows of lower priority, then
    // priority 5 with a time above 100, then priority 5 at time 100 with an id above b.
    binds.insert(binds.end(), {after->priority, after->priority, after->scheduled_at, after->scheduled_at, after->id});
  }
  // Only time and id change direction; higher priority comes first in both modes. The id breaks
  // ties, which gives the rows a total order, and without that a position could skip or repeat
  // jobs of equal priority and time.
  const std::string_view direction = last_in_first_out ? "DESC" : "ASC";
  binds.emplace_back(limit);
  return {fmt::format("SELECT {} FROM `jobs` WHERE {} ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` {}, "
                      "`jobs`.`id` {} LIMIT ?",
                      kJobColumns, condition, direction, direction),
          std::move(binds)};
}

// Goes upstream, from a job to those it waits for.
SqlStatement select_job_dependencies_by_job(const std::string& job_id) {
  return {"SELECT `job_dependencies`.`depends_on_job_id` FROM `job_dependencies` "
          "WHERE (`job_dependencies`.`job_id` = ?)",
          {job_id}};
}

// Goes downstream, from a job to those waiting for it.
SqlStatement select_job_dependencies_by_dependency(const std::string& depends_on_job_id) {
  return {"SELECT `job_dependencies`.`job_id` FROM `job_dependencies` "
          "WHERE (`job_dependencies`.`depends_on_job_id` = ?)",
          {depends_on_job_id}};
}

// Counts whatever is not Complete, so Dead and Cancelled jobs count as unfinished too. An id
// without a row adds nothing, and an empty list gives 0.
SqlStatement count_jobs_unfinished_by_ids(std::span<const std::string> ids) {
  std::vector<SqlValue> binds;
  const std::string list = in_list("`jobs`.`id`", ids, binds);
  binds.emplace_back(status_bind(JobStatus::Complete));
  return {fmt::format("SELECT COUNT(*) FROM `jobs` WHERE ({} AND (`jobs`.`status` != ?))", list), std::move(binds)};
}

// The same count for jobs that have left the live table: being archived does not mean having
// completed, so the status is tested here as well.
SqlStatement count_archived_jobs_unfinished_by_ids(std::span<const std::string> ids) {
  std::vector<SqlValue> binds;
  const std::string list = in_list("`archived_jobs`.`id`", ids, binds);
  binds.emplace_back(status_bind(JobStatus::Complete));
  return {fmt::format("SELECT COUNT(*) FROM `archived_jobs` WHERE ({} AND (`archived_jobs`.`status` != ?))", list),
          std::move(binds)};
}

namespace {
// Gives one row per status that occurs; a status without jobs has no row rather than a zero. The
// table name is formatted into the text because SQL cannot bind identifiers, so it must be one of
// the fixed names passed below.
SqlStatement count_by_status(std::string_view table, const std::string& queue, const OptText& namespace_) {
  std::vector<SqlValue> binds{queue};
  const std::string condition = and_namespace(fmt::format("(`{}`.`queue` = ?)", table),
                                              fmt::format("`{}`.`namespace`", table), namespace_, binds);
  return {fmt::format("SELECT `{0}`.`status`, count(`{0}`.`id`) FROM `{0}` WHERE {1} GROUP BY `{0}`.`status`",
                      table, condition),
          std::move(binds)};
}
}  // namespace

SqlStatement count_jobs_by_status(const std::string& queue, const OptText& namespace_) {
  return count_by_status("jobs", queue, namespace_);
}

SqlStatement count_archived_jobs_by_status(const std::string& queue, const OptText& namespace_) {
  return count_by_status("archived_jobs", queue, namespace_);
}

SqlStatement update_jobs_claim(const std::string& id, std::int64_t now) {
  const JobMoveRule claim = job_move_rule(JobMove::Claim);
  // The WHERE repeats the status the move starts from. If another worker has claimed the job
  // meanwhile, no row changes, and the caller can tell from the count.
  return {"UPDATE `jobs` SET `status` = ?, `started_at` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))",
          {status_bind(claim.to), now, id, status_bind(*claim.from)}};
}

SqlStatement update_jobs_requeue(const std::string& id, std::int64_t scheduled_at) {
  const JobMoveRule requeue = job_move_rule(JobMove::Requeue);
  // The old run's times and error are set to NULL explicitly, since an UPDATE keeps the value of a
  // column it does not name. A pending cancel request is cleared too, and retry_count is left as
  // it was.
  return {"UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `started_at` = ?, `completed_at` = ?, `error` = ?, "
          "`cancel_requested` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))",
          {status_bind(requeue.to), scheduled_at, SqlNull{SqlType::Int8}, SqlNull{SqlType::Int8},
           SqlNull{SqlType::Text}, std::int32_t{0}, id, status_bind(*requeue.from)}};
}

SqlStatement update_jobs_schedule_retry(const std::string& id, std::int64_t scheduled_at,
                                        const OptText& namespace_) {
  // The values of the SET list come first, then the id, then the optional namespace. The 1 is
  // added to the stored retry_count by the database, so a job at 2 goes to 3 without the caller
  // having to read it first.
  std::vector<SqlValue> binds{status_bind(job_move_rule(JobMove::ScheduleRetry).to),
                              scheduled_at,
                              std::int32_t{1},
                              SqlNull{SqlType::Int8},
                              SqlNull{SqlType::Int8},
                              SqlNull{SqlType::Text},
                              id};
  const std::string condition = and_namespace("(`jobs`.`id` = ?)", "`jobs`.`namespace`", namespace_, binds);
  return {fmt::format("UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `retry_count` = (`jobs`.`retry_count` + ?), "
                      "`started_at` = ?, `completed_at` = ?, `error` = ? WHERE {}",
                      condition),
          std::move(binds)};
}

// Raises a flag on a Running job and leaves its status alone. For a job in another status or
// namespace no row changes.
SqlStatement update_jobs_cancel_request(const std::string& id, const OptText& namespace_) {
  std::vector<SqlValue> binds{std::int32_t{1}, id, status_bind(JobStatus::Running)};
  const std::string condition =
      and_namespace("((`jobs`.`id` = ?) AND (`jobs`.`status` = ?))", "`jobs`.`namespace`", namespace_, binds);
  return {fmt::format("UPDATE `jobs` SET `cancel_requested` = ? WHERE {}", condition), std::move(binds)};
}

SqlStatement delete_jobs_by_id(const std::string& id) {
  return {"DELETE FROM `jobs` WHERE (`jobs`.`id` = ?)", {id}};
}

// Matches on the job alone, so the claim goes whichever worker holds it.
SqlStatement delete_execution_claims_by_job(const std::string& job_id) {
  return {"DELETE FROM `execution_claims` WHERE (`execution_claims`.`job_id` = ?)", {job_id}};
}

}  // namespace drovek::sqlite::stmt
