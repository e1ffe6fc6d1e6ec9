#pragma once
// How big a value (a job's payload, a result, a schedule's call, a topic
// message) a store can keep and give back. A store that takes a value
// bigger than it can send back is worse than one that refuses it: the row
// or record is written, then every read of it fails, and a claim that
// meets it stops its whole queue. So each backend refuses such a value
// before it writes anything, with a message naming its size and the limit.
//
//   SQLite      2/5 of the library's longest string or blob
//               (SQLITE_LIMIT_LENGTH: 400,000,000 bytes by default), since
//               a dead letter keeps a job's payload and result together in
//               one row, and a move copies a row within a statement
//   PostgreSQL  200 MiB: a row read comes back as text, each byte value
//               twice its size, within the server's 1 GB for one
//               allocation, and a row carries its payload and its result
//   Redis       15/16 of the server's proto-max-bulk-len (512 MiB by
//               default), the longest string a client may send; a
//               schedule's call, which its record holds as JSON numbers of
//               up to four characters per byte, a quarter of that
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/job.hpp"

namespace drovek {

struct ValueLimits {
  // Any one value: a payload, a result, a message.
  std::uint64_t value = 0;
  // The call a schedule keeps, its arguments and keyword arguments together.
  std::uint64_t schedule = 0;
};

inline constexpr std::uint64_t kPostgresValueLimit = 200ULL * 1024 * 1024;
// What a Redis server takes when it says nothing else.
inline constexpr std::uint64_t kRedisDefaultBulkLength = 512ULL * 1024 * 1024;

ValueLimits sqlite_value_limits_for(std::int64_t longest_value);
ValueLimits postgres_value_limits();
ValueLimits redis_value_limits_for(std::uint64_t proto_max_bulk_len);

// InvalidInput "{what} is {size} bytes, more than this store can keep and
// give back ({limit} bytes at most)" when `size` passes `limit`.
Status check_value_size(std::string_view what, std::uint64_t size, std::uint64_t limit);

// Every payload of the requests, before any of them is stored.
Status check_payloads(std::span<const NewJob> requests, const ValueLimits& limits);

}  // namespace drovek
