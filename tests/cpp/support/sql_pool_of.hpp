#pragma once
// The SQL pool behind a store under test, for the tests that write rows the
// storage operations never write; null for a backend without SQL.
#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"

namespace drovek::testing {

inline sql::ConnectionPool* sql_pool_of(const StorageBackend& backend) {
  return dispatch::route(
      backend, [](const dispatch::SqlBackend auto& b) { return &sql_pool(b); },
      [](const RedisBackend&) -> sql::ConnectionPool* { return nullptr; });
}

}  // namespace drovek::testing
