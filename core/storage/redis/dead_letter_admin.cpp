#include "core/storage/redis/dead_letter_admin.hpp"

#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/dead_letter_removal.hpp"
#include "core/storage/redis/dead_letter_retry.hpp"
#include "core/storage/redis/dead_letter_store.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/reruns.hpp"

namespace drovek {

namespace {

constexpr std::int64_t kPurgeBatch = 500;

enum class EntryPayload { Read, Skip };

// The entry under dlq:{entry_id}, with its payload when asked for; none
// when it is gone or of another namespace than the one given. An entry
// never changes, so record and payload key read apart are of one entry;
// one removed between them is removed for the caller's step too.
Result<std::optional<DeadJobEntry>> read_entry(redis::Connection& connection, const RedisBackend& backend,
                                               const std::string& entry_id,
                                               const std::optional<std::string>& namespace_, EntryPayload payload) {
  std::vector<redis::Command> reads{{"GET", redis::dead_letter_key(backend, entry_id)}};
  if (payload == EntryPayload::Read) reads.push_back({"GET", redis::dead_letter_payload_key(backend, entry_id)});
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(reads));
  DROVEK_TRY_ASSIGN(auto text, redis::optional_text(replies[0]));
  if (!text) return std::optional<DeadJobEntry>{};
  DROVEK_TRY_ASSIGN(auto entry, redis::decode_dead_job_entry(*text));
  if (namespace_ && entry.namespace_ != namespace_) return std::optional<DeadJobEntry>{};
  DROVEK_TRY_ASSIGN(const auto bytes, replies.size() > 1 ? redis::optional_text(replies[1])
                                                         : Result<std::optional<std::string>>(std::nullopt));
  if (bytes) entry.payload.assign(bytes->begin(), bytes->end());
  return std::optional<DeadJobEntry>{std::move(entry)};
}

redis::DeadLetterTraces traces_of(const DeadJobEntry& entry) {
  return {entry.id, entry.original_job_id, entry.notes};
}

}  // namespace

Result<std::string> redis_retry_dead(const RedisBackend& backend, const std::string& entry_id,
                                     const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto stored, read_entry(*connection, backend, entry_id, namespace_, EntryPayload::Read));
  if (!stored) return CoreError{ErrorKind::JobNotFound, entry_id};
  // The job takes the entry's id, and the script stores it only while the
  // entry is there, removing the entry with it: of this retry and another
  // removal of the entry at the same time, one takes effect.
  DROVEK_TRY_ASSIGN(NewJob request, dead_letter_retry(*stored));
  DROVEK_TRY_ASSIGN(const bool queued, redis::store_dead_letter_retry(*connection, backend,
                                                                      redis::prepare_job(std::move(request)),
                                                                      traces_of(*stored)));
  if (!queued) return CoreError{ErrorKind::JobNotFound, entry_id};
  return stored->id;
}

Result<bool> redis_delete_dead(const RedisBackend& backend, const std::string& entry_id,
                               const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto stored, read_entry(*connection, backend, entry_id, namespace_, EntryPayload::Skip));
  if (!stored) return false;
  DROVEK_TRY_ASSIGN(const std::uint64_t removed,
                    redis::remove_dead_letters(*connection, backend, {traces_of(*stored)}));
  return removed > 0;
}

Result<std::uint64_t> redis_purge_dead(const RedisBackend& backend, std::int64_t cutoff) {
  const std::string index = redis_key(backend, {"dlq", "all"});
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t purged = 0;
  for (;;) {
    // At or before the cut-off, as the automatic retry offers them.
    DROVEK_TRY_ASSIGN(const auto reply,
                      connection->command({"ZRANGEBYSCORE", index, "-inf", std::to_string(cutoff), "LIMIT", "0",
                                           std::to_string(kPurgeBatch)}));
    DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
    if (ids.empty()) return purged;
    DROVEK_TRY_ASSIGN(const auto entries,
                      redis::read_dead_letters(*connection, backend, ids, redis::Unreadable::Skip));
    std::vector<redis::DeadLetterTraces> batch;
    batch.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A record gone or unreadable still leaves its index member behind.
      batch.push_back(entries[i] ? traces_of(*entries[i]) : redis::DeadLetterTraces{ids[i], "", std::nullopt});
    }
    DROVEK_TRY(redis::remove_dead_letters(*connection, backend, batch));
    purged += ids.size();
    if (static_cast<std::int64_t>(ids.size()) < kPurgeBatch) return purged;
  }
}

Result<std::uint64_t> redis_purge_dead_by_task(const RedisBackend& backend, const std::string& task_name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZREVRANGE", redis_key(backend, {"dlq", "all"}), "0", "-1"}));
  DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
  // Every record is read before any is removed, so a bad one stops the
  // purge with nothing half done.
  std::vector<redis::DeadLetterTraces> doomed;
  for (std::size_t start = 0; start < ids.size(); start += kPurgeBatch) {
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kPurgeBatch));
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start), end);
    DROVEK_TRY_ASSIGN(const auto entries,
                      redis::read_dead_letters(*connection, backend, chunk, redis::Unreadable::Fail));
    for (const auto& entry : entries) {
      if (entry && entry->task_name == task_name) doomed.push_back(traces_of(*entry));
    }
  }
  return redis::remove_dead_letters(*connection, backend, doomed);
}

}  // namespace drovek
