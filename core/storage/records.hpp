#pragma once
// Records the backends return for the tables other than jobs, and the small
// conversions applied to row values on the way.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/job.hpp"

namespace drovek {

enum class TopicMode : std::int32_t { Fanout = 0, Log = 1 };

// Only the exact text "log" is a log topic; anything else (including "Log")
// is fan-out, on every backend.
TopicMode topic_mode_from_text(std::string_view text);
// The stored text: "fanout" or "log".
std::string_view topic_mode_text(TopicMode mode);
// "Fanout" or "Log".
std::string_view topic_mode_name(TopicMode mode);

// Integer flag columns (cancel_requested) read as true when not 0.
inline bool flag_from_int(std::int64_t value) { return value != 0; }

struct TaskLogRecord {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  std::int64_t logged_at = 0;

  bool operator==(const TaskLogRecord&) const = default;
};

struct TaskMetricRecord {
  std::string id;
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = true;
  std::int64_t recorded_at = 0;

  bool operator==(const TaskMetricRecord&) const = default;
};

struct PeriodicTaskRecord {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;
  std::optional<Bytes> kwargs;
  std::string queue;
  bool enabled = true;
  std::optional<std::int64_t> last_run;
  std::int64_t next_run = 0;
  std::optional<std::string> timezone;
  // The namespace of the queue that registered the schedule: only that
  // namespace's workers fire it, and its jobs carry it.
  std::optional<std::string> namespace_;
  // False for a schedule stored before schedules recorded their namespace
  // (`namespace_` is then none): it belongs to no namespace known, so, as
  // before, the workers of every namespace fire it, each run's job going to
  // the namespace of the worker that fired it, and every namespace reaches
  // it, until the first queue that registers its name takes it into its own.
  bool namespace_recorded = true;

  bool operator==(const PeriodicTaskRecord&) const = default;
};

struct SubscriptionRecord {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = true;
  bool durable = true;
  std::optional<std::string> owner_worker_id;
  std::int64_t created_at = 0;
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::string> cursor;
  TopicMode mode = TopicMode::Fanout;

  bool operator==(const SubscriptionRecord&) const = default;
};

struct TopicMessageRecord {
  std::string id;
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const TopicMessageRecord&) const = default;
};

// A named lock as stored, live or expired: whoever reads it compares
// `expires_at` with the clock itself.
struct LockInfo {
  std::string lock_name;
  std::string owner_id;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const LockInfo&) const = default;
};

struct ReplayRecord {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  std::int64_t replayed_at = 0;
  std::optional<Bytes> original_result;
  std::optional<Bytes> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  bool operator==(const ReplayRecord&) const = default;
};

struct TopicRecord {
  std::string name;
  std::optional<std::int64_t> retention_ms;
  std::int64_t created_at = 0;
  TopicMode mode = TopicMode::Log;

  bool operator==(const TopicRecord&) const = default;
};

struct WorkerRecord {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;  // "active" or "draining"
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> instance;

  bool operator==(const WorkerRecord&) const = default;
};

// Listings do not read the payload, so entries from them carry an empty one.
struct DeadJobEntry {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  std::int32_t retry_count = 0;
  std::int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  std::int32_t dlq_retry_count = 0;

  bool operator==(const DeadJobEntry&) const = default;
};

// Cut-offs of the five retention windows for a dry run; an absent one
// counts nothing by age.
struct RetentionCutoffs {
  std::optional<std::int64_t> archived_jobs;
  std::optional<std::int64_t> dead_letter;
  std::optional<std::int64_t> task_logs;
  std::optional<std::int64_t> task_metrics;
  std::optional<std::int64_t> job_errors;
};

// How many rows of each store a retention purge would delete.
struct RetentionCounts {
  std::uint64_t archived_jobs = 0;
  std::uint64_t dead_letter = 0;
  std::uint64_t task_logs = 0;
  std::uint64_t task_metrics = 0;
  std::uint64_t job_errors = 0;
  bool operator==(const RetentionCounts&) const = default;
};

// Offset/limit paging over entries already in listing order: skips `offset`
// entries and keeps at most `limit` of the rest. Negative values count as 0.
template <class T>
std::vector<T> page_entries(std::vector<T> entries, std::int64_t offset, std::int64_t limit) {
  const auto size = static_cast<std::int64_t>(entries.size());
  const std::int64_t begin = std::clamp<std::int64_t>(offset, 0, size);
  const std::int64_t end = begin + std::clamp<std::int64_t>(limit, 0, size - begin);
  return std::vector<T>(std::make_move_iterator(entries.begin() + begin),
                        std::make_move_iterator(entries.begin() + end));
}

// Keyset paging: whether `key` sorts strictly before `cursor`, byte by byte
// (unsigned), a proper prefix sorting first.
bool key_before_cursor(std::string_view key, std::string_view cursor);

// The keys of `keys` that sort strictly before `cursor`, order kept.
std::vector<std::string> keys_before_cursor(std::vector<std::string> keys, std::string_view cursor);

}  // namespace drovek
