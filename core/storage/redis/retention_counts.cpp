/*
 * Counts the records that have aged past a cut-off. Log lines and metrics are counted by the
 * server over a score range of a sorted set, while failed attempts are counted here by reading and
 * parsing each job's list. The dry run puts these together with the archive and dead-letter counts
 * in one result, and an error in one of them means no result at all.
 */
#include "core/storage/redis/retention_counts.hpp"

#include <string>
#include <vector>

#include "core/storage/job_error.hpp"
#include "core/storage/redis/archive_retention.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/dead_letter_retention.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"

namespace drovek {

namespace {

// ZCOUNT includes both bounds: with scores 100, 200 and 300, a cut-off of 200 counts 2. A missing
// set counts 0. No members are transferred, whatever the size of the set.
Result<std::uint64_t> count_at_or_before(const RedisBackend& backend, std::string_view index, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZCOUNT", redis_key(backend, {index, "all"}), "-inf",
                                                           std::to_string(cutoff)}));
  DROVEK_TRY_ASSIGN(const std::int64_t count, redis::integer(reply));
  return static_cast<std::uint64_t>(count);
}

}  // namespace

Result<std::uint64_t> redis_count_task_logs(const RedisBackend& backend, std::int64_t cutoff) {
  return count_at_or_before(backend, "logs", cutoff);
}

Result<std::uint64_t> redis_count_metrics(const RedisBackend& backend, std::int64_t cutoff) {
  return count_at_or_before(backend, "metrics", cutoff);
}

// Costs far more than the sorted-set counts, since every entry of every matching list crosses the
// connection. One connection can serve both the scan and the reads because a page has arrived in
// full before the callback runs.
Result<std::uint64_t> redis_count_job_errors(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t count = 0;
  DROVEK_TRY(redis::scan_keys(*connection, redis_key_pattern(backend, {"job_errors"}), "list", 500,
                              [&](const std::vector<std::string>& keys) -> Status {
                                for (const std::string& key : keys) {
                                  // A list deleted since its page was scanned answers an empty
                                  // array and adds nothing.
                                  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"LRANGE", key, "0", "-1"}));
                                  DROVEK_TRY_ASSIGN(const auto texts, redis::texts(reply));
                                  for (const std::string& text : texts) {
                                    // An entry that does not parse is passed over without failing
                                    // the count. The comparison is strict, unlike the one for logs
                                    // and metrics: with a cut-off of 200, a failure at 199 counts
                                    // and one at 200 does not.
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
  // These two are called whatever their cut-offs hold and get the current time as well. The three
  // below take a plain cut-off, so each is called only when its window is set; otherwise its field
  // stays as RetentionCounts was built.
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
