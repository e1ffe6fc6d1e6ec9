/*
 * Builds pages of dead letters in two reads: ids from the sorted set dlq:all, then the records of
 * those ids. A record can therefore be gone by the time its id is looked up, and the loops here
 * pass over such a gap. Filters need the decoded record, so a filtered listing walks the index in
 * batches and tests entries on this side, while an unfiltered offset listing lets the server cut
 * the page. The cursor listing and the automatic retry's listing walk too, the first from a
 * position, the second from the oldest entry up to a cutoff. Entries lose their payload just
 * before they join a page.
 */
#include "core/storage/redis/dead_letter_store.hpp"

#include <algorithm>
#include <functional>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/score_page.hpp"
#include "core/storage/reruns.hpp"

namespace drovek {

namespace {

// Ids read per round trip while entries are looked for past a filter.
constexpr std::int64_t kWalkBatch = 500;

// Without a namespace every entry passes. With one, an entry that has no namespace does not, since
// an empty optional never equals a filled one.
bool in_namespace(const DeadJobEntry& entry, const std::optional<std::string>& namespace_) {
  return !namespace_ || entry.namespace_ == namespace_;
}

// Takes the entry by value so that callers can move it in; the payload is dropped only after the
// filters have seen the whole entry.
DeadJobEntry listed(DeadJobEntry entry) {
  entry.payload.clear();
  return entry;
}

Result<std::vector<std::string>> ids_of(redis::Connection& connection, const redis::Command& range) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command(range));
  return redis::texts(reply);
}

// The entries passing `keep`, newest first, after skipping the first
// `offset` of them; at most `limit`. Reads the index a batch at a time and
// stops once the page is full.
Result<std::vector<DeadJobEntry>> newest_matching(const RedisBackend& backend, std::int64_t limit,
                                                  std::int64_t offset,
                                                  const std::function<bool(const DeadJobEntry&)>& keep) {
  std::vector<DeadJobEntry> page;
  if (limit < 1) return page;
  // A negative offset counts as 0.
  std::int64_t to_skip = std::max<std::int64_t>(offset, 0);
  const std::string index = redis_key(backend, {"dlq", "all"});
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (std::int64_t start = 0;; start += kWalkBatch) {
    // Both ends of ZREVRANGE are inclusive, hence the - 1: the first batch is ranks 0 to 499, the
    // second 500 to 999.
    DROVEK_TRY_ASSIGN(const auto ids, ids_of(*connection, {"ZREVRANGE", index, std::to_string(start),
                                                            std::to_string(start + kWalkBatch - 1)}));
    DROVEK_TRY_ASSIGN(auto entries, redis::read_dead_letters(*connection, backend, ids, redis::Unreadable::Fail));
    for (auto& entry : entries) {
      // The filter comes before the skip, so the offset counts matching entries and not index
      // members. With offset 2 and limit 3, the first two matches are dropped and the third to
      // fifth make the page.
      if (!entry || !keep(*entry)) continue;
      if (to_skip > 0) {
        --to_skip;
        continue;
      }
      page.push_back(listed(std::move(*entry)));
      if (static_cast<std::int64_t>(page.size()) == limit) return page;
    }
    // The end is judged by the ids read, not by the entries kept: a batch of 500 ids may yield no
    // match and the walk must still go on. An index of exactly 500 ids costs one more range read,
    // which finds nothing.
    if (static_cast<std::int64_t>(ids.size()) < kWalkBatch) return page;
  }
}

}  // namespace

namespace redis {

// The result has one slot per text read, filled in order, so a missing record leaves an empty slot
// instead of moving the later ones up.
Result<std::vector<std::optional<DeadJobEntry>>> read_dead_letters(Connection& connection,
                                                                   const RedisBackend& backend,
                                                                   const std::vector<std::string>& ids,
                                                                   Unreadable unreadable) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(redis_record_key(backend, "dlq", id));
  DROVEK_TRY_ASSIGN(const auto texts, get_texts(connection, keys));
  std::vector<std::optional<DeadJobEntry>> entries;
  entries.reserve(texts.size());
  for (const auto& text : texts) {
    if (!text) {
      entries.emplace_back();
      continue;
    }
    auto entry = decode_dead_job_entry(*text);
    // Under Fail the first record that does not decode ends the whole read with its error, and the
    // entries decoded before it are discarded.
    if (!entry.ok() && unreadable == Unreadable::Fail) return std::move(entry).error();
    // Under Skip an undecodable record becomes an empty slot, which callers cannot tell from a
    // record that is gone.
    entries.push_back(entry.ok() ? std::optional<DeadJobEntry>(std::move(entry).value()) : std::nullopt);
  }
  return entries;
}

}  // namespace redis

Result<std::vector<DeadJobEntry>> redis_dead_letters(const RedisBackend& backend, std::int64_t limit,
                                                     std::int64_t offset,
                                                     const std::optional<std::string>& namespace_) {
  // The index holds ids alone, so a namespace can be tested only on the records; the offset must
  // then be counted here, past the filter.
  if (namespace_) {
    return newest_matching(backend, limit, offset, [&](const DeadJobEntry& e) { return in_namespace(e, namespace_); });
  }
  std::vector<DeadJobEntry> page;
  if (limit < 1) return page;
  // Without a filter the server skips the offset itself.
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // LIMIT takes an offset and a count, not two ranks: offset 20 with limit 10 reads members 20 to
  // 29. Members whose record is gone count towards both.
  DROVEK_TRY_ASSIGN(const auto ids,
                    ids_of(*connection, {"ZREVRANGEBYSCORE", redis_key(backend, {"dlq", "all"}), "+inf", "-inf",
                                         "LIMIT", std::to_string(std::max<std::int64_t>(offset, 0)),
                                         std::to_string(limit)}));
  DROVEK_TRY_ASSIGN(auto entries, redis::read_dead_letters(*connection, backend, ids, redis::Unreadable::Fail));
  for (auto& entry : entries) {
    if (entry) page.push_back(listed(std::move(*entry)));
  }
  return page;
}

Result<std::vector<DeadJobEntry>> redis_dead_letters_by_task(const RedisBackend& backend,
                                                             const std::string& task_name, std::int64_t limit,
                                                             std::int64_t offset,
                                                             const std::optional<std::string>& namespace_) {
  // The walk covers the index of all tasks from the newest entry, so a rare task or a large offset
  // can read every record before the page is full.
  return newest_matching(backend, limit, offset, [&](const DeadJobEntry& e) {
    return e.task_name == task_name && in_namespace(e, namespace_);
  });
}

Result<std::vector<DeadJobEntry>> redis_dead_letters_after(const RedisBackend& backend, std::int64_t limit,
                                                           const std::optional<PagePosition>& after,
                                                           const std::optional<std::string>& namespace_) {
  std::vector<DeadJobEntry> page;
  if (limit < 1) return page;
  const std::string index = redis_key(backend, {"dlq", "all"});
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // With a namespace the walk reads larger pages, so that a sparse
  // namespace costs fewer trips.
  const std::int64_t batch = namespace_ ? std::max(limit, kWalkBatch) : limit;
  // The callback answers true once the page is full and false to ask for more ids. The page may
  // fill partway through a batch, as when limit is 20 and a namespace makes the batch 500; the
  // rest of that batch is then left out.
  DROVEK_TRY(redis::walk_score_pages(*connection, index, after, batch,
                                     [&](const std::vector<std::string>& ids) -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto entries, redis::read_dead_letters(*connection, backend, ids, redis::Unreadable::Fail));
    for (auto& entry : entries) {
      if (!entry || !in_namespace(*entry, namespace_)) continue;
      page.push_back(listed(std::move(*entry)));
      if (static_cast<std::int64_t>(page.size()) == limit) return true;
    }
    return false;
  }));
  return page;
}

Result<std::vector<DeadJobEntry>> redis_list_dead_for_auto_retry(const RedisBackend& backend, std::int64_t cutoff,
                                                                 std::int32_t retry_ceiling,
                                                                 const std::optional<std::string>& namespace_,
                                                                 const std::vector<std::string>& queues,
                                                                 std::int64_t limit) {
  std::vector<DeadJobEntry> picked;
  // An empty queue list matches no queue here, rather than every queue, so nothing is read.
  if (limit < 1 || queues.empty()) return picked;
  const std::string index = redis_key(backend, {"dlq", "all"});
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (std::int64_t start = 0;; start += kWalkBatch) {
    // The cutoff is an inclusive score bound, and ascending scores put the oldest failures first.
    // LIMIT steps through the members under the cutoff 500 at a time.
    DROVEK_TRY_ASSIGN(const auto ids, ids_of(*connection, {"ZRANGEBYSCORE", index, "-inf", std::to_string(cutoff),
                                                            "LIMIT", std::to_string(start),
                                                            std::to_string(kWalkBatch)}));
    DROVEK_TRY_ASSIGN(auto entries, redis::read_dead_letters(*connection, backend, ids, redis::Unreadable::Skip));
    for (auto& entry : entries) {
      // An entry the automatic retry passes by (a shed job, one set aside
      // without what running it again takes) stays, and does not take a
      // place in the page.
      if (!entry || entry->dlq_retry_count >= retry_ceiling || entry->namespace_ != namespace_ ||
          std::find(queues.begin(), queues.end(), entry->queue) == queues.end() ||
          passed_by_auto_retry(entry->error)) {
        // Namespaces are compared directly and not through in_namespace, because here no namespace
        // means entries without one, not all entries. The retry ceiling is exclusive: with a
        // ceiling of 3, counts 0 to 2 are taken and 3 is passed over.
        continue;
      }
      picked.push_back(listed(std::move(*entry)));
      if (static_cast<std::int64_t>(picked.size()) == limit) return picked;
    }
    // Passed-over entries stay in the index, so each call reads through them again before it
    // reaches later ones.
    if (static_cast<std::int64_t>(ids.size()) < kWalkBatch) return picked;
  }
}

}  // namespace drovek
