#pragma once
// Clearing out named locks whose time has run out, whoever held them.
#include <cstdint>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Locks whose expiry is at or before `now`: the same rule by which an
// acquisition finds a lock free.
SqlStatement delete_distributed_locks_expired(SqlDialect dialect, std::int64_t now);

}  // namespace drovek::sql
