/*
 * Holds compile-time data only; the statement code gives it effect.
 * StatementWriter::write_column_ref takes a column's table and name, bind_as and null_of take its
 * type, and write_all_columns walks the span in a TableDecl. Inside a namespace each step builds
 * on the one before: kName goes into the columns, the columns are copied into the array, and the
 * table views that array. A wrong type here therefore shows up as a wrongly typed bind, not as a
 * compile error.
 */
#pragma once
// The twenty tables as statements name them. Each table is a namespace: its
// columns are constants (`schema::jobs::status`) and `table` lists them in
// declaration order, which is the order of every all-columns list. The
// declarations mirror what the migrations create; a test holds them to the
// migrated schema on both databases, so a statement can only name a column
// that exists. `namespace` is a C++ keyword: its columns are `namespace_`.
#include <array>

#include "core/storage/schema/table_decl.hpp"

namespace drovek::schema {

namespace decl {
// These two fill ColumnDecl::nullable, which asks the opposite question, so the not-null flag is
// the false one.
inline constexpr bool kNotNull = false;
inline constexpr bool kNullable = true;
// The alias chosen for a column decides both the cast in bind_as and the type of its NULL.
// Changing a column from kInt to kBigInt turns its binds from Int4 into Int8.
inline constexpr ColumnType kText = ColumnType::Text;
inline constexpr ColumnType kInt = ColumnType::Integer;
inline constexpr ColumnType kBigInt = ColumnType::BigInteger;
inline constexpr ColumnType kDouble = ColumnType::Double;
// bind_as passes Text and Blob values through alike; the two differ in the typed NULL, which is
// Text for one and Bytea for the other.
inline constexpr ColumnType kBlob = ColumnType::Blob;
inline constexpr ColumnType kBool = ColumnType::Boolean;
}  // namespace decl

namespace jobs {
using namespace decl;
// Goes into every column below and into the table itself, so the qualifier in "jobs"."status"
// always agrees with the declared table name. Each table namespace has its own kName, so a
// declaration copied into another namespace takes on that table.
inline constexpr std::string_view kName = "jobs";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl queue{kName, "queue", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
inline constexpr ColumnDecl payload{kName, "payload", kBlob, kNotNull};
// Param turns a JobStatus into the int32 value of its enumerator, and bind_as keeps it an int32
// for this column. The numeric values of that enum are thus what statements store and compare.
inline constexpr ColumnDecl status{kName, "status", kInt, kNotNull};
inline constexpr ColumnDecl priority{kName, "priority", kInt, kNotNull};
// Columns ending in `_at` are BigInteger throughout the schema. A plain int is widened on the way
// in: an int32 5 binds as an int64 5.
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
inline constexpr ColumnDecl scheduled_at{kName, "scheduled_at", kBigInt, kNotNull};
// For a nullable column the choice of assignment matters: with no value, assign_nullable writes an
// Int8 NULL and clears it, while assign_optional leaves the stored time untouched.
inline constexpr ColumnDecl started_at{kName, "started_at", kBigInt, kNullable};
inline constexpr ColumnDecl completed_at{kName, "completed_at", kBigInt, kNullable};
inline constexpr ColumnDecl retry_count{kName, "retry_count", kInt, kNotNull};
inline constexpr ColumnDecl max_retries{kName, "max_retries", kInt, kNotNull};
inline constexpr ColumnDecl result{kName, "result", kBlob, kNullable};
inline constexpr ColumnDecl error{kName, "error", kText, kNullable};
// NOT NULL, unlike result_ttl_ms below: an absent value given through assign_nullable would bind
// NULL here, which the database refuses.
inline constexpr ColumnDecl timeout_ms{kName, "timeout_ms", kBigInt, kNotNull};
inline constexpr ColumnDecl unique_key{kName, "unique_key", kText, kNullable};
inline constexpr ColumnDecl progress{kName, "progress", kInt, kNullable};
inline constexpr ColumnDecl metadata{kName, "metadata", kText, kNullable};
inline constexpr ColumnDecl notes{kName, "notes", kText, kNullable};
// An Integer although it holds a flag, so a comparison in hand-written SQL needs 0 or 1 and not a
// boolean literal on PostgreSQL.
inline constexpr ColumnDecl cancel_requested{kName, "cancel_requested", kInt, kNotNull};
inline constexpr ColumnDecl expires_at{kName, "expires_at", kBigInt, kNullable};
inline constexpr ColumnDecl result_ttl_ms{kName, "result_ttl_ms", kBigInt, kNullable};
// The underscore exists in C++ only. The string is the real column name, so a reference renders as
// "jobs"."namespace" on PostgreSQL.
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
// A real Boolean, in contrast to cancel_requested: bind_as turns an integer 1 into true for this
// column.
inline constexpr ColumnDecl has_deps{kName, "has_deps", kBool, kNotNull};
inline constexpr ColumnDecl topic{kName, "topic", kText, kNullable};
inline constexpr ColumnDecl subscription_name{kName, "subscription_name", kText, kNullable};
inline constexpr ColumnDecl debounce_key{kName, "debounce_key", kText, kNullable};
// How many of the job's dependency edges lead to jobs not yet complete: the
// claim's index keeps a job above 0 out of its range, so waiting jobs cost a
// claim nothing.
inline constexpr ColumnDecl awaiting_deps{kName, "awaiting_deps", kInt, kNotNull};
// The element type and the length, 28 here, are deduced from the list. A column declared above but
// left out of the list still compiles; it can be named in statements yet is missing from
// write_all_columns. Code that reads such a row by position depends on this order.
inline constexpr std::array columns{id, queue, task_name, payload, status, priority, created_at,
                                    scheduled_at, started_at, completed_at, retry_count, max_retries,
                                    result, error, timeout_ms, unique_key, progress, metadata, notes,
                                    cancel_requested, expires_at, result_ttl_ms, namespace_, has_deps,
                                    topic, subscription_name, debounce_key, awaiting_deps};
// The span refers to the array above without copying it. The array has static storage, so copies
// of this TableDecl stay valid for the whole run.
inline constexpr TableDecl table{kName, columns};
}  // namespace jobs

namespace archived_jobs {
using namespace decl;
// Repeats the first 23 columns of jobs with the same names, types, nullability and order. The last
// five, from has_deps to awaiting_deps, have no place here, so a copy from jobs has to name its
// columns instead of using the all-columns list.
inline constexpr std::string_view kName = "archived_jobs";
// Shares its C++ name with jobs::id but carries another table, so a statement that touches both
// tables renders two distinct references.
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl queue{kName, "queue", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
inline constexpr ColumnDecl payload{kName, "payload", kBlob, kNotNull};
inline constexpr ColumnDecl status{kName, "status", kInt, kNotNull};
inline constexpr ColumnDecl priority{kName, "priority", kInt, kNotNull};
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
inline constexpr ColumnDecl scheduled_at{kName, "scheduled_at", kBigInt, kNotNull};
inline constexpr ColumnDecl started_at{kName, "started_at", kBigInt, kNullable};
// The archive is no stricter than jobs: start and completion times may be NULL here too, and a
// reader has to allow for it.
inline constexpr ColumnDecl completed_at{kName, "completed_at", kBigInt, kNullable};
inline constexpr ColumnDecl retry_count{kName, "retry_count", kInt, kNotNull};
inline constexpr ColumnDecl max_retries{kName, "max_retries", kInt, kNotNull};
inline constexpr ColumnDecl result{kName, "result", kBlob, kNullable};
inline constexpr ColumnDecl error{kName, "error", kText, kNullable};
inline constexpr ColumnDecl timeout_ms{kName, "timeout_ms", kBigInt, kNotNull};
inline constexpr ColumnDecl unique_key{kName, "unique_key", kText, kNullable};
inline constexpr ColumnDecl progress{kName, "progress", kInt, kNullable};
inline constexpr ColumnDecl metadata{kName, "metadata", kText, kNullable};
inline constexpr ColumnDecl notes{kName, "notes", kText, kNullable};
inline constexpr ColumnDecl cancel_requested{kName, "cancel_requested", kInt, kNotNull};
inline constexpr ColumnDecl expires_at{kName, "expires_at", kBigInt, kNullable};
inline constexpr ColumnDecl result_ttl_ms{kName, "result_ttl_ms", kBigInt, kNullable};
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
// Lines up position for position with the start of jobs::columns. A column inserted in the middle
// of only one of the lists would shift everything after it.
inline constexpr std::array columns{id, queue, task_name, payload, status, priority, created_at,
                                    scheduled_at, started_at, completed_at, retry_count, max_retries,
                                    result, error, timeout_ms, unique_key, progress, metadata, notes,
                                    cancel_requested, expires_at, result_ttl_ms, namespace_};
inline constexpr TableDecl table{kName, columns};
}  // namespace archived_jobs

namespace dead_letter {
using namespace decl;
inline constexpr std::string_view kName = "dead_letter";
// The row has an id of its own; the id of the job it came from is kept separately in
// original_job_id. Both are Text, so mixing them up compiles and binds without complaint.
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl original_job_id{kName, "original_job_id", kText, kNotNull};
inline constexpr ColumnDecl queue{kName, "queue", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
inline constexpr ColumnDecl payload{kName, "payload", kBlob, kNotNull};
// May be NULL, whereas job_errors::error may not: a copy from here to there needs a text to put in
// place of NULL.
inline constexpr ColumnDecl error{kName, "error", kText, kNullable};
inline constexpr ColumnDecl retry_count{kName, "retry_count", kInt, kNotNull};
inline constexpr ColumnDecl failed_at{kName, "failed_at", kBigInt, kNotNull};
inline constexpr ColumnDecl metadata{kName, "metadata", kText, kNullable};
inline constexpr ColumnDecl notes{kName, "notes", kText, kNullable};
// From here on the order departs from jobs, where priority comes before the timestamps. Values
// moved between the two tables must be matched by name, not by position.
inline constexpr ColumnDecl priority{kName, "priority", kInt, kNotNull};
inline constexpr ColumnDecl max_retries{kName, "max_retries", kInt, kNotNull};
inline constexpr ColumnDecl timeout_ms{kName, "timeout_ms", kBigInt, kNotNull};
inline constexpr ColumnDecl result_ttl_ms{kName, "result_ttl_ms", kBigInt, kNullable};
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
// A counter apart from retry_count above; incrementing one leaves the other as it was.
inline constexpr ColumnDecl dlq_retry_count{kName, "dlq_retry_count", kInt, kNotNull};
inline constexpr ColumnDecl topic{kName, "topic", kText, kNullable};
inline constexpr ColumnDecl subscription_name{kName, "subscription_name", kText, kNullable};
// Eighteen entries. There is no status, scheduled_at or unique_key among them, so a job rebuilt
// from such a row has to get those from elsewhere.
inline constexpr std::array columns{id, original_job_id, queue, task_name, payload, error, retry_count,
                                    failed_at, metadata, notes, priority, max_retries, timeout_ms,
                                    result_ttl_ms, namespace_, dlq_retry_count, topic, subscription_name};
inline constexpr TableDecl table{kName, columns};
}  // namespace dead_letter

namespace rate_limits {
using namespace decl;
inline constexpr std::string_view kName = "rate_limits";
// KEY is an SQL keyword. It works as a column name because write_identifier quotes every name; SQL
// text written by hand must quote it as well.
inline constexpr ColumnDecl key{kName, "key", kText, kNotNull};
// Double, so fractions of a token survive. A whole number is converted on binding: an int32 10
// becomes 10.0.
inline constexpr ColumnDecl tokens{kName, "tokens", kDouble, kNotNull};
inline constexpr ColumnDecl max_tokens{kName, "max_tokens", kDouble, kNotNull};
inline constexpr ColumnDecl refill_rate{kName, "refill_rate", kDouble, kNotNull};
// The one BigInteger in a table of Doubles: a double bound to it is cast to int64 and loses its
// fraction.
inline constexpr ColumnDecl last_refill{kName, "last_refill", kBigInt, kNotNull};
inline constexpr std::array columns{key, tokens, max_tokens, refill_rate, last_refill};
inline constexpr TableDecl table{kName, columns};
}  // namespace rate_limits

namespace periodic_tasks {
using namespace decl;
inline constexpr std::string_view kName = "periodic_tasks";
// There is no id column in this table; a schedule is addressed by its text name.
inline constexpr ColumnDecl name{kName, "name", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
inline constexpr ColumnDecl cron_expr{kName, "cron_expr", kText, kNotNull};
// An absent value binds as a Bytea NULL, which is not the same as an empty byte string. Code that
// reads args or kwargs has to tell the two apart.
inline constexpr ColumnDecl args{kName, "args", kBlob, kNullable};
inline constexpr ColumnDecl kwargs{kName, "kwargs", kBlob, kNullable};
inline constexpr ColumnDecl queue{kName, "queue", kText, kNotNull};
inline constexpr ColumnDecl enabled{kName, "enabled", kBool, kNotNull};
// May be NULL, while next_run below may not: a schedule can be stored without a past run but not
// without a next one.
inline constexpr ColumnDecl last_run{kName, "last_run", kBigInt, kNullable};
inline constexpr ColumnDecl next_run{kName, "next_run", kBigInt, kNotNull};
inline constexpr ColumnDecl timezone{kName, "timezone", kText, kNullable};
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
// True once the namespace column says where the schedule belongs; NULL in
// the rows stored before it did.
inline constexpr ColumnDecl namespace_recorded{kName, "namespace_recorded", kBool, kNullable};
// The list is read across, not down the aligned columns: namespace_ comes after timezone, and
// namespace_recorded is the twelfth and last.
inline constexpr std::array columns{name,     task_name, cron_expr,  args,      kwargs,
                                    queue,    enabled,   last_run,   next_run,  timezone,
                                    namespace_, namespace_recorded};
inline constexpr TableDecl table{kName, columns};
}  // namespace periodic_tasks

namespace job_errors {
using namespace decl;
inline constexpr std::string_view kName = "job_errors";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
// Text like jobs::id, so the two can be compared without a cast. The declarations carry only name,
// type and nullability; keys and references between tables have to be looked up in the migrations.
inline constexpr ColumnDecl job_id{kName, "job_id", kText, kNotNull};
inline constexpr ColumnDecl attempt{kName, "attempt", kInt, kNotNull};
// NOT NULL, so an entry without a message needs at least an empty string.
inline constexpr ColumnDecl error{kName, "error", kText, kNotNull};
inline constexpr ColumnDecl failed_at{kName, "failed_at", kBigInt, kNotNull};
inline constexpr std::array columns{id, job_id, attempt, error, failed_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace job_errors

namespace job_dependencies {
using namespace decl;
inline constexpr std::string_view kName = "job_dependencies";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
// Both ends of an edge are Text and NOT NULL. Swapping them reverses the dependency, and neither
// the compiler nor the bind types would notice.
inline constexpr ColumnDecl job_id{kName, "job_id", kText, kNotNull};
inline constexpr ColumnDecl depends_on_job_id{kName, "depends_on_job_id", kText, kNotNull};
inline constexpr std::array columns{id, job_id, depends_on_job_id};
inline constexpr TableDecl table{kName, columns};
}  // namespace job_dependencies

namespace task_metrics {
using namespace decl;
inline constexpr std::string_view kName = "task_metrics";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
inline constexpr ColumnDecl job_id{kName, "job_id", kText, kNotNull};
// Int32 would be too small: its maximum of 2,147,483,647 nanoseconds is only about 2.1 seconds.
// The same limit in bytes is just under 2 GiB, which matters for memory_bytes.
inline constexpr ColumnDecl wall_time_ns{kName, "wall_time_ns", kBigInt, kNotNull};
inline constexpr ColumnDecl memory_bytes{kName, "memory_bytes", kBigInt, kNotNull};
// Boolean, so an integer outcome is reduced on binding: 0 becomes false and other int32 or int64
// values become true.
inline constexpr ColumnDecl succeeded{kName, "succeeded", kBool, kNotNull};
inline constexpr ColumnDecl recorded_at{kName, "recorded_at", kBigInt, kNotNull};
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
inline constexpr std::array columns{id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at,
                                    namespace_};
inline constexpr TableDecl table{kName, columns};
}  // namespace task_metrics

namespace replay_history {
using namespace decl;
inline constexpr std::string_view kName = "replay_history";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl original_job_id{kName, "original_job_id", kText, kNotNull};
inline constexpr ColumnDecl replay_job_id{kName, "replay_job_id", kText, kNotNull};
inline constexpr ColumnDecl replayed_at{kName, "replayed_at", kBigInt, kNotNull};
// Results are Blob and errors Text, and all four may be NULL. They are ordered by kind and not by
// run: both results first, then both errors, which matters to code that reads them by position.
inline constexpr ColumnDecl original_result{kName, "original_result", kBlob, kNullable};
inline constexpr ColumnDecl replay_result{kName, "replay_result", kBlob, kNullable};
inline constexpr ColumnDecl original_error{kName, "original_error", kText, kNullable};
inline constexpr ColumnDecl replay_error{kName, "replay_error", kText, kNullable};
inline constexpr std::array columns{id, original_job_id, replay_job_id, replayed_at, original_result,
                                    replay_result, original_error, replay_error};
inline constexpr TableDecl table{kName, columns};
}  // namespace replay_history

namespace task_logs {
using namespace decl;
inline constexpr std::string_view kName = "task_logs";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl job_id{kName, "job_id", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
// Stored as text. bind_as does not convert for Text columns, so a numeric level has to be turned
// into a string before it becomes a Param.
inline constexpr ColumnDecl level{kName, "level", kText, kNotNull};
inline constexpr ColumnDecl message{kName, "message", kText, kNotNull};
// NULL when there is nothing to add, while message must always be given.
inline constexpr ColumnDecl extra{kName, "extra", kText, kNullable};
inline constexpr ColumnDecl logged_at{kName, "logged_at", kBigInt, kNotNull};
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
inline constexpr std::array columns{id, job_id, task_name, level, message, extra, logged_at, namespace_};
inline constexpr TableDecl table{kName, columns};
}  // namespace task_logs

namespace circuit_breakers {
using namespace decl;
inline constexpr std::string_view kName = "circuit_breakers";
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
// Param accepts JobStatus but no other scoped enum, so a state held in one must be cast to an
// integer by the caller.
inline constexpr ColumnDecl state{kName, "state", kInt, kNotNull};
inline constexpr ColumnDecl failure_count{kName, "failure_count", kInt, kNotNull};
// These three times may be NULL, meaning no time is recorded; the counters around them are NOT
// NULL and need a number, such as 0, from the first insert.
inline constexpr ColumnDecl last_failure_at{kName, "last_failure_at", kBigInt, kNullable};
inline constexpr ColumnDecl opened_at{kName, "opened_at", kBigInt, kNullable};
inline constexpr ColumnDecl half_open_at{kName, "half_open_at", kBigInt, kNullable};
inline constexpr ColumnDecl threshold{kName, "threshold", kInt, kNotNull};
inline constexpr ColumnDecl window_ms{kName, "window_ms", kBigInt, kNotNull};
inline constexpr ColumnDecl cooldown_ms{kName, "cooldown_ms", kBigInt, kNotNull};
inline constexpr ColumnDecl half_open_max_probes{kName, "half_open_max_probes", kInt, kNotNull};
// The only Double among the settings and counters: an int32 1 given for it binds as 1.0.
inline constexpr ColumnDecl half_open_success_rate{kName, "half_open_success_rate", kDouble, kNotNull};
// Being NOT NULL is what makes assign_increment work on this counter and the two after it: in SQL,
// NULL + 1 is NULL, so a missing count would never start to grow.
inline constexpr ColumnDecl half_open_probe_count{kName, "half_open_probe_count", kInt, kNotNull};
inline constexpr ColumnDecl half_open_success_count{kName, "half_open_success_count", kInt, kNotNull};
inline constexpr ColumnDecl half_open_failure_count{kName, "half_open_failure_count", kInt, kNotNull};
// Settings, from threshold to half_open_success_rate, stand between the times and the half-open
// counters. An upsert meant to change only the settings must therefore list them by name.
inline constexpr std::array columns{task_name, state, failure_count, last_failure_at, opened_at, half_open_at,
                                    threshold, window_ms, cooldown_ms, half_open_max_probes,
                                    half_open_success_rate, half_open_probe_count, half_open_success_count,
                                    half_open_failure_count};
inline constexpr TableDecl table{kName, columns};
}  // namespace circuit_breakers

namespace workers {
using namespace decl;
inline constexpr std::string_view kName = "workers";
inline constexpr ColumnDecl worker_id{kName, "worker_id", kText, kNotNull};
inline constexpr ColumnDecl last_heartbeat{kName, "last_heartbeat", kBigInt, kNotNull};
// One Text column despite the plural; its type says nothing of how several names are put into it.
inline constexpr ColumnDecl queues{kName, "queues", kText, kNotNull};
// Text, unlike jobs::status. A JobStatus given for this column would compile, but it would reach
// the database as an int32, because bind_as leaves values for Text columns alone.
inline constexpr ColumnDecl status{kName, "status", kText, kNotNull};
inline constexpr ColumnDecl tags{kName, "tags", kText, kNullable};
inline constexpr ColumnDecl resources{kName, "resources", kText, kNullable};
inline constexpr ColumnDecl resource_health{kName, "resource_health", kText, kNullable};
inline constexpr ColumnDecl threads{kName, "threads", kInt, kNotNull};
// May be NULL, while last_heartbeat may not, so the heartbeat is the time a query can count on for
// every row.
inline constexpr ColumnDecl started_at{kName, "started_at", kBigInt, kNullable};
inline constexpr ColumnDecl hostname{kName, "hostname", kText, kNullable};
// An absent pid binds as an Int4 NULL, so no number has to be set aside to mean unknown.
inline constexpr ColumnDecl pid{kName, "pid", kInt, kNullable};
inline constexpr ColumnDecl pool_type{kName, "pool_type", kText, kNullable};
inline constexpr ColumnDecl sdk{kName, "sdk", kText, kNullable};
inline constexpr ColumnDecl sdk_version{kName, "sdk_version", kText, kNullable};
// A token of the process that registered the row: tells a second process
// under the same worker id from the first.
inline constexpr ColumnDecl instance{kName, "instance", kText, kNullable};
// Fifteen entries, read across the lines. The first four, and threads further on, are the ones
// that must have a value.
inline constexpr std::array columns{worker_id, last_heartbeat, queues,   status,    tags,
                                    resources, resource_health, threads, started_at, hostname,
                                    pid,       pool_type,       sdk,     sdk_version, instance};
inline constexpr TableDecl table{kName, columns};
}  // namespace workers

namespace queue_state {
using namespace decl;
inline constexpr std::string_view kName = "queue_state";
// Called queue_name here but queue in jobs; a join between the two has to name each column by its
// own constant.
inline constexpr ColumnDecl queue_name{kName, "queue_name", kText, kNotNull};
inline constexpr ColumnDecl paused{kName, "paused", kBool, kNotNull};
// Nothing ties this to paused, so a statement that changes one must take care of the other. To
// clear the time on resuming, use assign_nullable with no value; assign_optional would leave the
// old time in place.
inline constexpr ColumnDecl paused_at{kName, "paused_at", kBigInt, kNullable};
inline constexpr std::array columns{queue_name, paused, paused_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace queue_state

namespace distributed_locks {
using namespace decl;
inline constexpr std::string_view kName = "distributed_locks";
inline constexpr ColumnDecl lock_name{kName, "lock_name", kText, kNotNull};
inline constexpr ColumnDecl owner_id{kName, "owner_id", kText, kNotNull};
inline constexpr ColumnDecl acquired_at{kName, "acquired_at", kBigInt, kNotNull};
// NOT NULL, unlike jobs::expires_at: a lock cannot be stored without an expiry.
inline constexpr ColumnDecl expires_at{kName, "expires_at", kBigInt, kNotNull};
inline constexpr std::array columns{lock_name, owner_id, acquired_at, expires_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace distributed_locks

namespace execution_claims {
using namespace decl;
inline constexpr std::string_view kName = "execution_claims";
inline constexpr ColumnDecl job_id{kName, "job_id", kText, kNotNull};
inline constexpr ColumnDecl worker_id{kName, "worker_id", kText, kNotNull};
inline constexpr ColumnDecl claimed_at{kName, "claimed_at", kBigInt, kNotNull};
// May be NULL. In SQL a NULL is not equal to any bound value, so a condition that compares the
// token passes over rows without one.
inline constexpr ColumnDecl claim_token{kName, "claim_token", kText, kNullable};
inline constexpr std::array columns{job_id, worker_id, claimed_at, claim_token};
inline constexpr TableDecl table{kName, columns};
}  // namespace execution_claims

namespace dashboard_settings {
using namespace decl;
inline constexpr std::string_view kName = "dashboard_settings";
inline constexpr ColumnDecl key{kName, "key", kText, kNotNull};
// Text whatever the setting means: a number or a flag has to be written as a string first, since
// bind_as would pass it on with its own type.
inline constexpr ColumnDecl value{kName, "value", kText, kNotNull};
inline constexpr ColumnDecl updated_at{kName, "updated_at", kBigInt, kNotNull};
inline constexpr std::array columns{key, value, updated_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace dashboard_settings

namespace topic_subscriptions {
using namespace decl;
inline constexpr std::string_view kName = "topic_subscriptions";
inline constexpr ColumnDecl topic{kName, "topic", kText, kNotNull};
inline constexpr ColumnDecl subscription_name{kName, "subscription_name", kText, kNotNull};
inline constexpr ColumnDecl task_name{kName, "task_name", kText, kNotNull};
inline constexpr ColumnDecl queue{kName, "queue", kText, kNotNull};
// This flag and durable are neighbours of the same type, so exchanging their values goes unnoticed
// by the compiler and the database.
inline constexpr ColumnDecl active{kName, "active", kBool, kNotNull};
inline constexpr ColumnDecl durable{kName, "durable", kBool, kNotNull};
// Text like workers::worker_id, but it may be NULL: an inner join with workers drops the
// subscriptions without an owner.
inline constexpr ColumnDecl owner_worker_id{kName, "owner_worker_id", kText, kNullable};
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
// Priority, max_retries and timeout_ms may be NULL here but not in jobs. Code that creates a job
// from a subscription must put a value in place of each NULL.
inline constexpr ColumnDecl priority{kName, "priority", kInt, kNullable};
inline constexpr ColumnDecl max_retries{kName, "max_retries", kInt, kNullable};
inline constexpr ColumnDecl timeout_ms{kName, "timeout_ms", kBigInt, kNullable};
inline constexpr ColumnDecl mode{kName, "mode", kText, kNotNull};
// A nullable Text position, so a subscription can exist without one. An ordering comparison
// against NULL is not true for any row; the absent case needs its own condition.
inline constexpr ColumnDecl cursor{kName, "cursor", kText, kNullable};
inline constexpr std::array columns{topic, subscription_name, task_name, queue, active, durable, owner_worker_id,
                                    created_at, priority, max_retries, timeout_ms, mode, cursor};
inline constexpr TableDecl table{kName, columns};
}  // namespace topic_subscriptions

namespace topic_messages {
using namespace decl;
inline constexpr std::string_view kName = "topic_messages";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl topic{kName, "topic", kText, kNotNull};
// NOT NULL as in jobs, but an empty byte string is still a value and can be stored.
inline constexpr ColumnDecl payload{kName, "payload", kBlob, kNotNull};
inline constexpr ColumnDecl metadata{kName, "metadata", kText, kNullable};
inline constexpr ColumnDecl notes{kName, "notes", kText, kNullable};
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
// Rows with NULL here do not satisfy a condition such as expires_at < now, so a cleanup by that
// condition leaves them in place.
inline constexpr ColumnDecl expires_at{kName, "expires_at", kBigInt, kNullable};
inline constexpr std::array columns{id, topic, payload, metadata, notes, created_at, expires_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace topic_messages

namespace topics {
using namespace decl;
inline constexpr std::string_view kName = "topics";
inline constexpr ColumnDecl name{kName, "name", kText, kNotNull};
inline constexpr ColumnDecl mode{kName, "mode", kText, kNotNull};
// A window of 30 days is 2,592,000,000 ms, above the int32 maximum of 2,147,483,647, so BigInteger
// is needed. The caller must also compute it in 64 bits, as bind_as widens only the finished
// value.
inline constexpr ColumnDecl retention_ms{kName, "retention_ms", kBigInt, kNullable};
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
inline constexpr std::array columns{name, mode, retention_ms, created_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace topics

namespace topic_deliveries {
using namespace decl;
inline constexpr std::string_view kName = "topic_deliveries";
// There is no id column here; topic, subscription_name and message_id are what a statement has to
// pick out a delivery.
inline constexpr ColumnDecl topic{kName, "topic", kText, kNotNull};
inline constexpr ColumnDecl subscription_name{kName, "subscription_name", kText, kNotNull};
inline constexpr ColumnDecl message_id{kName, "message_id", kText, kNotNull};
inline constexpr ColumnDecl acked{kName, "acked", kBool, kNotNull};
// NOT NULL, so assign_increment can raise it in place: with an amount of 1, a stored 2 becomes 3
// without being read first.
inline constexpr ColumnDecl attempts{kName, "attempts", kInt, kNotNull};
// Must have a value even for a delivery already acked, so a query for expired leases has to look
// at acked as well.
inline constexpr ColumnDecl lease_expires_at{kName, "lease_expires_at", kBigInt, kNotNull};
inline constexpr ColumnDecl delivered_at{kName, "delivered_at", kBigInt, kNotNull};
inline constexpr std::array columns{topic, subscription_name, message_id, acked, attempts, lease_expires_at,
                                    delivered_at};
// A further table also needs an entry in all_tables below, whose length is fixed. One entry more
// than 20 does not compile until the number is raised; a number raised without an entry leaves a
// TableDecl with an empty name and no columns.
inline constexpr TableDecl table{kName, columns};
}  // namespace topic_deliveries

// Every declared table, for checks that walk the whole schema.
inline constexpr std::array<TableDecl, 20> all_tables{
    jobs::table,           archived_jobs::table,       dead_letter::table,        rate_limits::table,
    periodic_tasks::table, job_errors::table,          job_dependencies::table,   task_metrics::table,
    replay_history::table, task_logs::table,           circuit_breakers::table,   workers::table,
    queue_state::table,    distributed_locks::table,   execution_claims::table,   dashboard_settings::table,
    topic_subscriptions::table, topic_messages::table, topics::table,             topic_deliveries::table};

}  // namespace drovek::schema
