#include "core/storage/redis/retention_counts.hpp"

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/storage/job_error.hpp"
#include "core/storage/redis/archive_retention.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"

namespace drovek {

namespace {

constexpr const char* kBatch = "500";

// The two members of a dead-letter entry its age is judged by.
struct DeadLetterAge {
  std::int64_t failed_at = 0;
  std::optional<std::int64_t> result_ttl_ms;
};

Result<DeadLetterAge> dead_letter_age(std::string_view text) {
  json::Reader reader(text);
  DROVEK_TRY(reader.begin_object("a dead-letter entry"));
  DeadLetterAge age;
  bool has_failed_at = false;
  for (;;) {
    DROVEK_TRY_ASSIGN(const auto key, reader.next_key());
    if (!key) break;
    if (*key == "failed_at") {
      DROVEK_TRY_ASSIGN(age.failed_at, reader.read_i64());
      has_failed_at = true;
    } else if (*key == "result_ttl_ms") {
      DROVEK_TRY_ASSIGN(const bool null, reader.skip_null());
      if (!null) {
        DROVEK_TRY_ASSIGN(age.result_ttl_ms, reader.read_i64());
      }
    } else {
      DROVEK_TRY(reader.skip_value());
    }
  }
  if (!has_failed_at) return reader.error("missing field `failed_at`");
  return age;
}

bool dead_letter_counts(const DeadLetterAge& age, std::optional<std::int64_t> cutoff, std::int64_t now) {
  if (age.result_ttl_ms) {
    std::int64_t expires = 0;
    return !__builtin_add_overflow(age.failed_at, *age.result_ttl_ms, &expires) && expires <= now;
  }
  return cutoff && age.failed_at < *cutoff;
}

Result<std::uint64_t> count_at_or_before(const RedisBackend& backend, std::string_view index, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZCOUNT", redis_key(backend, {index, "all"}), "-inf",
                                                           std::to_string(cutoff)}));
  DROVEK_TRY_ASSIGN(const std::int64_t count, redis::integer(reply));
  return static_cast<std::uint64_t>(count);
}

}  // namespace

Result<std::uint64_t> redis_count_dead_letters(const RedisBackend& backend, std::optional<std::int64_t> cutoff,
                                               std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string index = redis_key(backend, {"dlq", "all"});
  std::uint64_t count = 0;
  std::string cursor = "0";
  do {
    DROVEK_TRY_ASSIGN(const auto page, connection->command({"ZSCAN", index, cursor, "COUNT", kBatch}));
    if (page.kind != redis::Reply::Kind::Array || page.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a cursor and members");
    }
    DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(page.elements[0]));
    DROVEK_TRY_ASSIGN(const auto pairs, redis::texts(page.elements[1]));
    redis::Command read{"MGET"};
    for (std::size_t i = 0; i < pairs.size(); i += 2) read.push_back(redis_key(backend, {"dlq", pairs[i]}));
    if (read.size() > 1) {
      DROVEK_TRY_ASSIGN(const auto entries, connection->command(read));
      for (const redis::Reply& entry : entries.elements) {
        DROVEK_TRY_ASSIGN(const auto text, redis::optional_text(entry));
        if (!text) continue;
        // An entry that does not read is not one a purge could judge.
        const auto age = dead_letter_age(*text);
        if (age.ok() && dead_letter_counts(*age, cutoff, now)) ++count;
      }
    }
    cursor = next.value_or("0");
  } while (cursor != "0");
  return count;
}

Result<std::uint64_t> redis_count_task_logs(const RedisBackend& backend, std::int64_t cutoff) {
  return count_at_or_before(backend, "logs", cutoff);
}

Result<std::uint64_t> redis_count_metrics(const RedisBackend& backend, std::int64_t cutoff) {
  return count_at_or_before(backend, "metrics", cutoff);
}

Result<std::uint64_t> redis_count_job_errors(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t count = 0;
  DROVEK_TRY(redis::scan_keys(*connection, redis_key_pattern(backend, {"job_errors"}), "list", 500,
                              [&](const std::vector<std::string>& keys) -> Status {
                                for (const std::string& key : keys) {
                                  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"LRANGE", key, "0", "-1"}));
                                  DROVEK_TRY_ASSIGN(const auto texts, redis::texts(reply));
                                  for (const std::string& text : texts) {
                                    const auto error = job_error_from_json(text);
                                    if (error.ok() && error->failed_at < cutoff) ++count;
                                  }
                                }
                                return {};
                              }));
  return count;
}

Result<RetentionCounts> redis_dry_run_retention(const RedisBackend& backend, const RetentionCutoffs& cutoffs,
                                                std::int64_t now) {
  RetentionCounts counts;
  DROVEK_TRY_ASSIGN(counts.archived_jobs, redis_dry_run_archived_retention(backend, cutoffs.archived_jobs, now));
  DROVEK_TRY_ASSIGN(counts.dead_letter, redis_count_dead_letters(backend, cutoffs.dead_letter, now));
  if (cutoffs.task_logs) {
    DROVEK_TRY_ASSIGN(counts.task_logs, redis_count_task_logs(backend, *cutoffs.task_logs));
  }
  if (cutoffs.task_metrics) {
    DROVEK_TRY_ASSIGN(counts.task_metrics, redis_count_metrics(backend, *cutoffs.task_metrics));
  }
  if (cutoffs.job_errors) {
    DROVEK_TRY_ASSIGN(counts.job_errors, redis_count_job_errors(backend, *cutoffs.job_errors));
  }
  return counts;
}

}  // namespace drovek
