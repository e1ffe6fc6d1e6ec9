/*
 * Reads and writes the tables of a SQL store directly, so tests can check what an operation stored
 * or set up rows it would not write. Statements are written once with ? placeholders; statement()
 * adapts them to the dialect, and run() and rows() execute them on a leased connection. Errors
 * become test failures that show the SQL. The refuse_* methods make chosen writes fail and hand
 * back a Fault.
 */
#include "support/sql_probe.hpp"

#include <gtest/gtest.h>

namespace drovek::testing {

namespace {

// Live and archived jobs share the columns used here, so jobs() and put_job() only swap the table
// name.
std::string jobs_table(JobPlace place) { return place == JobPlace::Live ? "jobs" : "archived_jobs"; }

std::string table(Records records) {
  switch (records) {
    case Records::ArchivedJobs: return "archived_jobs";
    case Records::DeadLetter: return "dead_letter";
    case Records::TaskLogs: return "task_logs";
    case Records::TaskMetrics: return "task_metrics";
    case Records::JobErrors: return "job_errors";
    case Records::Dependencies: return "job_dependencies";
    case Records::Replays: return "replay_history";
    case Records::ExecutionClaims: return "execution_claims";
    case Records::TopicMessages: return "topic_messages";
    case Records::TopicDeliveries: return "topic_deliveries";
  }
  // Reached only by a value with no case above; the empty name would make the caller's SQL
  // invalid.
  return {};
}

// Makes a SQL string literal for conditions that take no binds, doubling each single quote:
// O'Brien becomes 'O''Brien'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The null carries its type, so the bind is typed like the column even when there is no value to
// tell it from.
SqlValue text_or_null(const std::optional<std::string>& value) {
  return value ? SqlValue{*value} : SqlValue{SqlNull{SqlType::Text}};
}

SqlValue int_or_null(const std::optional<std::int64_t>& value) {
  return value ? SqlValue{*value} : SqlValue{SqlNull{SqlType::Int8}};
}

}  // namespace

// PostgreSQL numbers its placeholders, so "a = ? AND b = ?" becomes "a = $1 AND b = $2", matching
// the order of `binds`. Each question mark is replaced, even inside a quoted literal, so SQL
// passed here must use them for binds only.
SqlStatement SqlProbe::statement(const std::string& sql, std::vector<SqlValue> binds) const {
  if (dialect_ != SqlDialect::Postgres) return SqlStatement{sql, std::move(binds)};
  std::string text;
  int number = 0;
  for (const char c : sql) text += c == '?' ? "$" + std::to_string(++number) : std::string(1, c);
  return SqlStatement{std::move(text), std::move(binds)};
}

// The assertions end only this method, not the test calling it. A statement that matches no row
// still succeeds: an UPDATE for an unknown id changes nothing and reports nothing.
void SqlProbe::run(const std::string& sql, std::vector<SqlValue> binds) {
  auto lease = pool_.lease(sql::Use::Any);
  ASSERT_TRUE(lease.ok()) << lease.error().to_string();
  auto done = (*lease)->execute(statement(sql, std::move(binds)));
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().to_string();
}

// Runs a query and turns each row into a T with `convert`, which reads columns by their position
// in the SELECT list. A failure is recorded and gives an empty vector, so callers that take an
// element check for emptiness first. The template is defined here, so its implicit uses must stay
// in this file.
template <class T, class F>
std::vector<T> SqlProbe::rows(const std::string& sql, std::vector<SqlValue> binds, F&& convert) {
  auto lease = pool_.lease(sql::Use::Any);
  EXPECT_TRUE(lease.ok()) << lease.error().to_string();
  if (!lease.ok()) return {};
  auto found = (*lease)->query_all<T>(statement(sql, std::move(binds)), std::forward<F>(convert));
  EXPECT_TRUE(found.ok()) << sql << ": " << found.error().to_string();
  return found.ok() ? std::move(*found) : std::vector<T>{};
}

// Sends the text as it is, without binds or placeholder rewriting; refuse_writing uses it for its
// ALTER TABLE statements.
void SqlProbe::exec(const std::string& sql) {
  auto lease = pool_.lease(sql::Use::Any);
  ASSERT_TRUE(lease.ok()) << lease.error().to_string();
  auto done = (*lease)->exec(sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().to_string();
}

// Ordered by id, not by insertion, so that expected lists can be written in a fixed order.
std::vector<JobRow> SqlProbe::jobs(JobPlace place) {
  return rows<JobRow>("SELECT id, queue, status, error FROM " + jobs_table(place) + " ORDER BY id", {},
                      [](const sql::Row& row) {
                        return JobRow{row.text(0), row.text(1), job_status_from_int(row.int64(2)),
                                      row.opt_text(3)};
                      });
}

// The id breaks ties between metrics recorded in the same millisecond or with the same hand-set
// time, keeping the order repeatable.
std::vector<MetricRow> SqlProbe::metrics() {
  return rows<MetricRow>(
      "SELECT id, job_id, task_name, wall_time_ns, memory_bytes, succeeded, namespace, recorded_at "
      "FROM task_metrics ORDER BY recorded_at, id",
      {}, [](const sql::Row& row) {
        return MetricRow{row.text(0),  row.text(1), row.text(2),     row.int64(3),
                         row.int64(4), row.flag(5), row.opt_text(6), row.int64(7)};
      });
}

std::vector<JobErrorRow> SqlProbe::job_errors() {
  return rows<JobErrorRow>("SELECT job_id, attempt, error, failed_at FROM job_errors ORDER BY failed_at, id", {},
                           [](const sql::Row& row) {
                             return JobErrorRow{row.text(0), row.int32(1), row.text(2), row.int64(3)};
                           });
}

std::vector<ClaimRow> SqlProbe::claims() {
  return rows<ClaimRow>(
      "SELECT job_id, worker_id, claimed_at, claim_token FROM execution_claims ORDER BY job_id", {},
      [](const sql::Row& row) {
        // A claim without a token is read as an empty string, so a test cannot tell NULL from ""
        // here.
        return ClaimRow{row.text(0), row.text(1), row.int64(2), row.is_null(3) ? std::string() : row.text(3)};
      });
}

// The SELECT list, the column numbers and the fields of DeadJobEntry follow one order. A column
// added in the middle shifts every number after it, and neighbours of the same type would swap
// without a compile error.
std::vector<DeadJobEntry> SqlProbe::dead_letters() {
  return rows<DeadJobEntry>(
      "SELECT id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, metadata, notes, "
      "priority, max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count FROM dead_letter "
      "ORDER BY failed_at, id",
      {}, [](const sql::Row& row) {
        return DeadJobEntry{row.text(0),     row.text(1),     row.text(2),      row.text(3),
                            row.blob(4),     row.opt_text(5), row.int32(6),     row.int64(7),
                            row.opt_text(8), row.opt_text(9), row.int32(10),    row.int32(11),
                            row.int64(12),   row.opt_int64(13), row.opt_text(14), row.int32(15)};
      });
}

std::vector<WorkerRow> SqlProbe::workers() {
  return rows<WorkerRow>(
      "SELECT worker_id, last_heartbeat, status, resource_health FROM workers ORDER BY worker_id", {},
      [](const sql::Row& row) { return WorkerRow{row.text(0), row.int64(1), row.text(2), row.opt_text(3)}; });
}

std::vector<LockRow> SqlProbe::locks() {
  return rows<LockRow>(
      "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks ORDER BY lock_name", {},
      [](const sql::Row& row) { return LockRow{row.text(0), row.text(1), row.int64(2), row.int64(3)}; });
}

std::optional<BucketRow> SqlProbe::bucket(const std::string& key) {
  auto found = rows<BucketRow>(
      "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = ?", {key},
      [](const sql::Row& row) {
        return BucketRow{row.text(0), row.real(1), row.real(2), row.real(3), row.int64(4)};
      });
  // No row means the key has no bucket, which is a normal answer and not a test failure.
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::pair<std::optional<std::string>, std::optional<std::string>> SqlProbe::delivery_origin(
    const std::string& job_id) {
  using Origin = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto found = rows<Origin>("SELECT topic, subscription_name FROM jobs WHERE id = ?", {job_id},
                            [](const sql::Row& row) { return Origin{row.opt_text(0), row.opt_text(1)}; });
  // Unlike bucket(), a missing job fails the test here. The empty pair returned afterwards is the
  // same as that of a job with both columns NULL, so the expectation is what tells them apart.
  EXPECT_EQ(found.size(), 1u) << job_id;
  return found.empty() ? Origin{} : found.front();
}

// Sorted by subscription and then message, so the deliveries of one subscription stand together.
std::vector<DeliveryRow> SqlProbe::topic_deliveries(const std::string& topic) {
  return rows<DeliveryRow>(
      "SELECT subscription_name, message_id, acked, attempts, lease_expires_at FROM topic_deliveries "
      "WHERE topic = ? ORDER BY subscription_name, message_id",
      {topic}, [](const sql::Row& row) {
        return DeliveryRow{row.text(0), row.text(1), row.flag(2), row.int32(3), row.int64(4)};
      });
}

// Works for any table that has an id column, and compares ids as text: "l10" sorts before "l2"
// under plain byte order.
std::vector<std::string> SqlProbe::ids(Records records) {
  return rows<std::string>("SELECT id FROM " + table(records) + " ORDER BY id", {},
                           [](const sql::Row& row) { return row.text(0); });
}

// Changes the status column alone. Timestamps, errors and claims stay as they were, so the row can
// hold a combination that the normal operations would not leave.
void SqlProbe::force_status(const std::string& job_id, JobStatus status) {
  run("UPDATE jobs SET status = ? WHERE id = ?", {static_cast<std::int32_t>(status), job_id});
}

void SqlProbe::force_running(const std::string& job_id, std::int64_t started_at) {
  run("UPDATE jobs SET status = 1, started_at = ? WHERE id = ?", {started_at, job_id});
}

// SQLite's type affinity keeps text that is not a number as text, even in an integer column, so
// the status becomes unreadable as a number. Other dialects get false and an untouched row, and
// the caller has to allow for that.
bool SqlProbe::spoil_record(const std::string& job_id) {
  if (dialect_ != SqlDialect::Sqlite) return false;
  run("UPDATE jobs SET status = 'spoilt' WHERE id = ?", {job_id});
  return true;
}

// Writes the row in one step, in the live or archived table as seed.place says, whatever its
// status. Priority, retry counts and timeout are fixed at 0, and started_at is not set.
void SqlProbe::put_job(const JobSeed& seed) {
  run("INSERT INTO " + jobs_table(seed.place) +
          " (id, queue, task_name, payload, status, priority, created_at, scheduled_at, completed_at, "
          "retry_count, max_retries, timeout_ms, namespace, result_ttl_ms, metadata, error, result) "
          "VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, 0, 0, 0, ?, ?, ?, ?, ?)",
      {seed.id, seed.queue, seed.task_name, seed.payload, static_cast<std::int32_t>(seed.status), seed.created_at,
       seed.created_at, int_or_null(seed.completed_at), text_or_null(seed.namespace_),
       int_or_null(seed.result_ttl_ms), text_or_null(seed.metadata), text_or_null(seed.error),
       seed.result ? SqlValue{*seed.result} : SqlValue{SqlNull{SqlType::Bytea}}});
}

// Binds all 16 columns in the order dead_letters() reads them, so an entry written here can be
// compared whole with what is read back.
void SqlProbe::put_dead_letter(const DeadJobEntry& e) {
  run("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
      "metadata, notes, priority, max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {e.id, e.original_job_id, e.queue, e.task_name, e.payload, text_or_null(e.error), e.retry_count, e.failed_at,
       text_or_null(e.metadata), text_or_null(e.notes), e.priority, e.max_retries, e.timeout_ms,
       int_or_null(e.result_ttl_ms), text_or_null(e.namespace_), e.dlq_retry_count});
}

// Puts one log line, one metric and one error under the same id and time, so that a cleanup by age
// can be checked across the three tables at once.
void SqlProbe::put_history(const std::string& id, std::int64_t at) {
  run("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES (?, 'j', 't', 'info', "
      "'m', ?)",
      {id, at});
  run("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES (?, 't', 'j', 1, ?)",
      {id, at});
  run("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES (?, 'j', 1, 'e', ?)", {id, at});
}

// The database generates the rows, so two binds serve for any count and no bind limit applies. The
// recursion starts at 1 and adds a row while i < count: 3 gives l1, l2 and l3. The first row comes
// before the test, so `count` should be at least 1.
void SqlProbe::put_task_logs(std::int64_t count, std::int64_t at) {
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) "
      "SELECT 'l' || i, 'j', 't', 'info', 'm', ? FROM n",
      {count, at});
}

void SqlProbe::put_dependency(const std::string& id, const std::string& job_id, const std::string& depends_on) {
  run("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (?, ?, ?)", {id, job_id, depends_on});
}

void SqlProbe::put_replay(const std::string& id, const std::string& original_job_id) {
  // The replay job's id is always "n" and its time 0; only the link to the original job varies.
  run("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES (?, ?, 'n', 0)",
      {id, original_job_id});
}

void SqlProbe::put_bucket(const BucketRow& b) {
  run("INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES (?, ?, ?, ?, ?)",
      {b.key, b.tokens, b.max_tokens, b.refill_rate, b.last_refill});
}

void SqlProbe::put_paused_queue(const std::string& queue, bool paused) {
  // paused_at goes with the flag: a paused queue gets the fixed time 5, a running one NULL.
  run("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES (?, ?, ?)",
      {queue, paused, paused ? SqlValue{std::int64_t{5}} : SqlValue{SqlNull{SqlType::Int8}}});
}

// Names only these columns and leaves the others to their defaults, like a schedule stored before
// they were filled in.
void SqlProbe::put_earlier_schedule(const std::string& name, std::int64_t next_run) {
  run("INSERT INTO periodic_tasks (name, task_name, cron_expr, queue, enabled, next_run) "
      "VALUES (?, 't', '@hourly', 'q', ?, ?)",
      {name, true, next_run});
}

// Lets a test age a claim without waiting. The claim must exist already, as this only updates.
void SqlProbe::set_claimed_at(const std::string& job_id, std::int64_t claimed_at) {
  run("UPDATE execution_claims SET claimed_at = ? WHERE job_id = ?", {claimed_at, job_id});
}

// Sets heartbeat and status together on a registered worker; it does not add one.
void SqlProbe::set_worker(const std::string& worker_id, std::int64_t last_heartbeat, const std::string& status) {
  run("UPDATE workers SET last_heartbeat = ?, status = ? WHERE worker_id = ?", {last_heartbeat, status, worker_id});
}

// The condition is passed as SQL text, with no place for binds, so the id goes in as a quoted
// literal. Jobs with another id do not match it.
Fault SqlProbe::refuse_archiving_job(const std::string& job_id) {
  return refuse("INSERT", "archived_jobs", "NEW.id = " + quoted(job_id));
}

Fault SqlProbe::refuse_archiving_in_queue(const std::string& queue) {
  return refuse("INSERT", "archived_jobs", "NEW.queue = " + quoted(queue));
}

// With `rows` at 2 the condition is false while the table holds 0 or 1 rows and true from 2 on, so
// a batch can be made to fail partway. Rows archived earlier count too.
Fault SqlProbe::refuse_archiving_beyond(std::int64_t rows) {
  return refuse("INSERT", "archived_jobs", "(SELECT COUNT(*) FROM archived_jobs) >= " + std::to_string(rows));
}

Fault SqlProbe::refuse_changing_jobs_in_queue(const std::string& queue) {
  return refuse("UPDATE", "jobs", "NEW.queue = " + quoted(queue));
}

// Renames the table away, so any statement that names it fails, reads included, while its rows are
// kept. ids() for the same records fails as well until the name is restored.
Fault SqlProbe::refuse_writing(Records records) {
  const std::string name = table(records);
  exec("ALTER TABLE " + name + " RENAME TO " + name + "_refused");
  // The undo step captures `name` by value but the probe by pointer, so the probe and its pool
  // must still exist when it runs.
  return Fault([this, name] { exec("ALTER TABLE " + name + "_refused RENAME TO " + name); });
}

}  // namespace drovek::testing
