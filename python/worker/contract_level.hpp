#pragma once
// The storage contract floor kept under "contract:min_sdk": the lowest
// level a process must speak to use the storage. This build speaks 1.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/backend.hpp"

namespace drovek::python {

// 1 when unset; a stored text that is not a whole number is a config error.
Result<std::uint32_t> read_min_sdk_contract(const StorageBackend& backend);
// Only level 1 is written; any other level is refused before storage is touched.
Status write_min_sdk_contract(const StorageBackend& backend, std::uint32_t level);

}  // namespace drovek::python
