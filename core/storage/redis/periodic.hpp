#pragma once
// Periodic schedules on Redis: each a JSON record under periodic:{name},
// naming the namespace that registered it, and every enabled one a member
// of its namespace's due index scored by its next run:
// periodic:due:{namespace}, periodic:no_namespace:due for the schedules
// registered without one, and periodic:due, the index of every schedule of
// a store written before schedules recorded their namespace, for those of
// no namespace known. Every namespace reaches the latter and fires them
// from that index beside its own, until a registration of the name takes
// one into its namespace. A change of a record and its index is one script
// that writes only while the record is still the text the caller read, so
// a pause, a resume or an advance is never lost to another writer, of the
// schedulers that read one due run exactly one advances it, and a name
// never passes from one namespace to another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// A schedule named "due" has its record under an escaped key beside the
// due index (key_names.hpp), so it is stored, read and deleted like any
// other.
// False, writing nothing, when a schedule of another namespace holds the
// name; one of no namespace known is taken into the task's.
Result<bool> redis_register_periodic(const RedisBackend& backend, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> redis_list_periodic(const RedisBackend& backend,
                                                            const std::optional<std::string>& namespace_);
// The enabled schedules the namespace reaches whose next run lies from
// `from` to `now`, earliest first.
Result<std::vector<PeriodicTaskRecord>> redis_due_periodic(const RedisBackend& backend,
                                                           const std::optional<std::string>& namespace_,
                                                           std::int64_t from, std::int64_t now);
// The lowest score above `after` in the due indexes the namespace fires
// from: the earliest next run later than `after` of the enabled schedules
// it reaches, or none.
Result<std::optional<std::int64_t>> redis_next_periodic_run(const RedisBackend& backend,
                                                            const std::optional<std::string>& namespace_,
                                                            std::int64_t after);
Result<bool> redis_pause_periodic(const RedisBackend& backend, const std::string& name,
                                  const std::optional<std::string>& namespace_, bool enabled);
Result<bool> redis_delete_periodic(const RedisBackend& backend, const std::string& name,
                                   const std::optional<std::string>& namespace_);
// Moves the schedule only while its next run is still `expected_next_run`.
Result<bool> redis_advance_periodic(const RedisBackend& backend, const std::string& name,
                                    const std::optional<std::string>& namespace_, std::int64_t expected_next_run,
                                    std::optional<std::int64_t> last_run, std::int64_t next_run);

namespace redis {
std::string encode_periodic_entry(const PeriodicTaskRecord& task);
Result<PeriodicTaskRecord> decode_periodic_entry(std::string_view text);
}  // namespace redis

}  // namespace drovek
