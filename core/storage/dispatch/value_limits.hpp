#pragma once
// The largest values the store a queue holds can keep and give back
// (core/storage/value_limits.hpp), and the checks every path that stores
// one runs before it writes anything.
#include <span>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/records.hpp"
#include "core/storage/value_limits.hpp"

namespace drovek {

Result<ValueLimits> storage_value_limits(const StorageBackend& backend);

// Every payload of the requests fits, or InvalidInput naming the first
// that does not, its size and the limit.
Status storage_check_payloads(const StorageBackend& backend, std::span<const NewJob> requests);
// A schedule's call, its arguments and keyword arguments together.
Status storage_check_schedule_call(const StorageBackend& backend, const PeriodicTaskRecord& task);
// One value on its own (`what`: "result", "message payload").
Status storage_check_value(const StorageBackend& backend, std::string_view what, std::uint64_t size);

}  // namespace drovek
