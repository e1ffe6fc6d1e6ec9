#pragma once
// The storage a queue holds for its whole life. Callers reach an operation
// by matching on this value; there is no abstract storage interface. Copies
// share the backend's connections.
#include <variant>

#include "core/storage/sqlite/backend.hpp"

namespace drovek {

using StorageBackend = std::variant<SqliteBackend>;

}  // namespace drovek
