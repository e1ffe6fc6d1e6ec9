#pragma once
// Reading the dead letters on Redis: the pages an operator looks through,
// newest first, and the entries automatic retry may take, oldest first.
// Entries live under dlq:{entry id}, indexed in dlq:all by failed_at; a
// listed entry carries no payload, so that a page does not carry its jobs.
// An index member whose record is gone is passed over: an offset page
// without a namespace can then come up short while older entries exist,
// while a cursor page reads on, since a short one ends the caller's paging.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek {

// With a namespace only entries of that namespace are listed; without one,
// every entry. A record that does not read fails the listing.
Result<std::vector<DeadJobEntry>> redis_dead_letters(const RedisBackend& backend, std::int64_t limit,
                                                     std::int64_t offset,
                                                     const std::optional<std::string>& namespace_);
Result<std::vector<DeadJobEntry>> redis_dead_letters_by_task(const RedisBackend& backend,
                                                             const std::string& task_name, std::int64_t limit,
                                                             std::int64_t offset,
                                                             const std::optional<std::string>& namespace_);
// The entries after `after` in descending (failed_at, id) order.
Result<std::vector<DeadJobEntry>> redis_dead_letters_after(const RedisBackend& backend, std::int64_t limit,
                                                           const std::optional<PagePosition>& after,
                                                           const std::optional<std::string>& namespace_);

// Entries failed at or before `cutoff`, retried fewer than `retry_ceiling`
// times, of exactly this namespace (none matches only none) and of one of
// `queues`; at most `limit`, oldest first. A record that does not read is
// passed over: one bad entry must not stall every other's retry.
Result<std::vector<DeadJobEntry>> redis_list_dead_for_auto_retry(const RedisBackend& backend, std::int64_t cutoff,
                                                                 std::int32_t retry_ceiling,
                                                                 const std::optional<std::string>& namespace_,
                                                                 const std::vector<std::string>& queues,
                                                                 std::int64_t limit);

namespace redis {

enum class Unreadable { Fail, Skip };

// The entries of `ids` with one MGET, in their order: absent where the
// record is gone, and where it does not read when told to skip those.
Result<std::vector<std::optional<DeadJobEntry>>> read_dead_letters(Connection& connection,
                                                                   const RedisBackend& backend,
                                                                   const std::vector<std::string>& ids,
                                                                   Unreadable unreadable);

}  // namespace redis

}  // namespace drovek
