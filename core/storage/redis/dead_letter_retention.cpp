/*
 * Applies the retention rule to the dead letters, either counting the expired ones or deleting
 * them. Both operations share one page-by-page walk of the index, which reads and decodes the
 * records and hands them to a callback. The callback tests each entry with past_retention, and the
 * purge removes a page's expired entries before the walk goes on. An error from Redis or from the
 * callback ends the walk at once.
 */
#include "core/storage/redis/dead_letter_retention.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/dead_letter_removal.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

using Entry = std::pair<std::string, DeadJobEntry>;

// Every readable entry of dlq:all, a ZSCAN page at a time; `visit` sees
// each page's entries before the next page is asked for.
Status each_dead_letter_page(redis::Connection& connection, const RedisBackend& backend,
                             const std::function<Status(const std::vector<Entry>&)>& visit) {
  const std::string index = redis_key(backend, {"dlq", "all"});
  // ZSCAN both starts and finishes with cursor 0, hence the test at the bottom of the loop.
  // Deleting members between pages is allowed: those that stay in the index for the whole scan are
  // still returned.
  std::string cursor = "0";
  do {
    DROVEK_TRY_ASSIGN(const auto page, connection.command({"ZSCAN", index, cursor, "COUNT", "500"}));
    if (page.kind != redis::Reply::Kind::Array || page.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a cursor and members");
    }
    DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(page.elements[0]));
    DROVEK_TRY_ASSIGN(const auto pairs, redis::texts(page.elements[1]));
    std::vector<std::string> ids, keys;
    // ZSCAN answers members and scores by turns, so the step is two: "a", "100", "b", "200" gives
    // the ids a and b.
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      ids.push_back(pairs[i]);
      keys.push_back(redis_record_key(backend, "dlq", pairs[i]));
    }
    DROVEK_TRY_ASSIGN(const auto texts, redis::get_texts(connection, keys));
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The index and the records are read by separate commands, so a record may have been removed
      // in between.
      if (!texts[i]) continue;
      auto entry = redis::decode_dead_job_entry(*texts[i]);
      // An unreadable record is passed over rather than returned as an error, so one bad entry
      // cannot block the retention of the rest.
      if (entry.ok()) entries.emplace_back(ids[i], std::move(entry).value());
    }
    DROVEK_TRY(visit(entries));
    // COUNT is only a hint and a page may come back empty before the end, so the cursor alone
    // decides when the walk is over.
    cursor = next.value_or("0");
  } while (cursor != "0");
  return {};
}

}  // namespace

Result<std::uint64_t> redis_count_dead_letters(const RedisBackend& backend, std::optional<std::int64_t> cutoff,
                                               std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t count = 0;
  DROVEK_TRY(each_dead_letter_page(*connection, backend, [&](const std::vector<Entry>& entries) -> Status {
    for (const auto& [id, entry] : entries) {
      if (redis::past_retention(entry, cutoff, now)) ++count;
    }
    return {};
  }));
  return count;
}

Result<std::uint64_t> redis_purge_dead_with_ttl(const RedisBackend& backend, std::optional<std::int64_t> cutoff) {
  // Taken once, so every page is judged by the same moment; an entry that expires during the walk
  // is left for a later purge.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t purged = 0;
  DROVEK_TRY(each_dead_letter_page(*connection, backend, [&](const std::vector<Entry>& entries) -> Status {
    std::vector<redis::DeadLetterTraces> expired;
    for (const auto& [id, entry] : entries) {
      // The id is the index member the record was looked up by, so the removal hits the very key
      // and member that were read.
      if (redis::past_retention(entry, cutoff, now)) expired.push_back({id, entry.original_job_id, entry.notes});
    }
    DROVEK_TRY(redis::remove_dead_letters(*connection, backend, expired));
    purged += expired.size();
    return {};
  }));
  return purged;
}

}  // namespace drovek
