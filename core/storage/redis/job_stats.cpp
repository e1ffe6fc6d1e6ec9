/*
 * Counts jobs per status by asking the server for set sizes and intersections. The three stats
 * functions queue their commands in the order of kStatuses, send them through read_at_once and
 * turn the replies back into fields by position alone, so the builders and stats_from must walk
 * that array alike. When a namespace is given, the work goes to the functions of
 * namespace_counts.hpp instead. The two single-number functions at the end need just one command
 * and skip the transaction.
 */
#include "core/storage/redis/job_stats.hpp"

#include <set>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/namespace_counts.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"

namespace drovek {

namespace {

// The order here decides which reply lands in which field. A status added here also needs its own
// case in slot, or its count overwrites cancelled.
constexpr JobStatus kStatuses[] = {JobStatus::Pending, JobStatus::Running, JobStatus::Complete,
                                   JobStatus::Failed,  JobStatus::Dead,    JobStatus::Cancelled};

bool is_active(JobStatus status) { return status == JobStatus::Pending || status == JobStatus::Running; }

std::int64_t& slot(QueueStats& stats, JobStatus status) {
  switch (status) {
    case JobStatus::Pending: return stats.pending;
    case JobStatus::Running: return stats.running;
    case JobStatus::Complete: return stats.completed;
    case JobStatus::Failed: return stats.failed;
    case JobStatus::Dead: return stats.dead;
    // Leaves the switch for the return below, which also gives a value outside the enumeration a
    // valid reference.
    case JobStatus::Cancelled: break;
  }
  return stats.cancelled;
}

// The status set a count of `status` reads: active for Pending and Running,
// archived for the rest.
std::string status_set(const RedisBackend& backend, JobStatus status) {
  return is_active(status) ? redis::status_set_key(backend, status) : redis::archived_status_set_key(backend, status);
}

// Six counts from the replies of six commands in the order of kStatuses.
Result<QueueStats> stats_from(const std::vector<redis::Reply>& replies, std::size_t first) {
  QueueStats stats;
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) {
    // The first reply that is no integer ends the call with its error, so no partly filled stats
    // are returned.
    DROVEK_TRY_ASSIGN(slot(stats, kStatuses[i]), redis::integer(replies[first + i]));
  }
  return stats;
}

// The six intersections of the queue's index sets with the status sets.
void add_queue_counts(std::vector<redis::Command>& commands, const RedisBackend& backend, const std::string& queue) {
  for (const JobStatus status : kStatuses) {
    const std::string by_queue =
        is_active(status) ? redis::by_queue_key(backend, queue) : redis::archived_by_queue_key(backend, queue);
    // SINTERCARD takes the number of keys first, hence the "2". A key that does not exist counts
    // as an empty set, so a queue without jobs in a status gives 0.
    commands.push_back({"SINTERCARD", "2", by_queue, status_set(backend, status)});
  }
}

// The commands as one MULTI/EXEC, so that the counts are of one instant;
// their replies.
Result<std::vector<redis::Reply>> read_at_once(redis::Connection& connection, std::vector<redis::Command> commands) {
  commands.insert(commands.begin(), redis::Command{"MULTI"});
  commands.push_back({"EXEC"});
  DROVEK_TRY_ASSIGN(auto replies, connection.pipeline(commands));
  redis::Reply& exec = replies.back();
  // MULTI and EXEC add two commands that have no element in EXEC's array: six counts make eight
  // commands and must bring back six elements. This check lets stats_from index the replies
  // without testing bounds.
  if (exec.kind != redis::Reply::Kind::Array || exec.elements.size() != commands.size() - 2) {
    return CoreError::redis("unexpected reply type: expected the replies of a transaction");
  }
  return std::move(exec.elements);
}

// The queues that have an index set of the family `parts`.
Status collect_queues(redis::Connection& connection, const RedisBackend& backend,
                      std::initializer_list<std::string_view> parts, std::set<std::string>& queues) {
  const std::string pattern = redis_key_pattern(backend, parts);
  // The name starts one character past the family's key: if that key has 20 characters, the name
  // is read from index 21.
  const std::size_t name_at = redis_key(backend, parts).size() + 1;
  // SCAN may report a key more than once; the set keeps each queue once.
  return redis::scan_keys(connection, pattern, "set", 1000, [&](const std::vector<std::string>& keys) -> Status {
    for (const std::string& key : keys) {
      // substr throws when it starts beyond the end of the string, so shorter keys are passed
      // over.
      if (key.size() >= name_at) queues.insert(redis::decode_name(std::string_view(key).substr(name_at)));
    }
    return {};
  });
}

}  // namespace

Result<QueueStats> redis_stats(const RedisBackend& backend, const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  if (namespace_) return redis::namespace_counts(*connection, backend, *namespace_);
  std::vector<redis::Command> commands;
  for (const JobStatus status : kStatuses) commands.push_back({"SCARD", status_set(backend, status)});
  DROVEK_TRY_ASSIGN(const auto replies, read_at_once(*connection, std::move(commands)));
  return stats_from(replies, 0);
}

Result<QueueStats> redis_stats_by_queue(const RedisBackend& backend, const std::string& queue,
                                        const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  if (namespace_) return redis::namespace_queue_counts(*connection, backend, queue, *namespace_);
  std::vector<redis::Command> commands;
  add_queue_counts(commands, backend, queue);
  DROVEK_TRY_ASSIGN(const auto replies, read_at_once(*connection, std::move(commands)));
  return stats_from(replies, 0);
}

Result<std::unordered_map<std::string, QueueStats>> redis_stats_all_queues(
    const RedisBackend& backend, const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  if (namespace_) return redis::namespace_counts_by_queue(*connection, backend, *namespace_);
  std::unordered_map<std::string, QueueStats> by_queue;
  // Which queues exist is found by a walk of the key space; their counts
  // are then read together.
  std::set<std::string> queues;
  DROVEK_TRY(collect_queues(*connection, backend, {"jobs", "by_queue"}, queues));
  // A queue whose jobs have all finished may have only an archived index set, so both families are
  // walked into the same set.
  DROVEK_TRY(collect_queues(*connection, backend, {"archived", "by_queue"}, queues));
  if (queues.empty()) return by_queue;
  std::vector<redis::Command> commands;
  for (const std::string& queue : queues) add_queue_counts(commands, backend, queue);
  // The walk is not part of this transaction. A queue emptied in between stays in the result with
  // zeros, and one created after the walk is missing.
  DROVEK_TRY_ASSIGN(const auto replies, read_at_once(*connection, std::move(commands)));
  std::size_t at = 0;
  // Iterates the unchanged, sorted set again, so queues meet their replies in the order the
  // commands were added. With three queues there are 18 replies, and `at` takes the values 0, 6
  // and 12.
  for (const std::string& queue : queues) {
    DROVEK_TRY_ASSIGN(by_queue[queue], stats_from(replies, at));
    at += std::size(kStatuses);
  }
  return by_queue;
}

Result<std::int64_t> redis_count_pending_by_queue(const RedisBackend& backend, const std::string& queue) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // A single command is atomic on its own, so no MULTI is needed.
  DROVEK_TRY_ASSIGN(const auto reply,
                    connection->command({"SINTERCARD", "2", redis::by_queue_key(backend, queue),
                                         redis::status_set_key(backend, JobStatus::Pending)}));
  return redis::integer(reply);
}

Result<std::int64_t> redis_count_running_by_task(const RedisBackend& backend, const std::string& task_name,
                                                 const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  if (namespace_) return redis::namespace_running_of_task(*connection, backend, task_name, *namespace_);
  // Running is an active status, so the task's active index is enough and no archived set is read.
  DROVEK_TRY_ASSIGN(const auto reply,
                    connection->command({"SINTERCARD", "2", redis::by_task_key(backend, task_name),
                                         redis::status_set_key(backend, JobStatus::Running)}));
  return redis::integer(reply);
}

}  // namespace drovek
