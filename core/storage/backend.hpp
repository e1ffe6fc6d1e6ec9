#pragma once
// The storage a queue holds for its whole life. Only the dispatch functions
// of core/storage/dispatch/ look inside it: each routes its call to the
// operation of the backend held here. Copies share the backend's
// connections.
#include <variant>

#include "core/storage/postgres/backend.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

using StorageBackend = std::variant<SqliteBackend, PostgresBackend, RedisBackend>;

}  // namespace drovek
