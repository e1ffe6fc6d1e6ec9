/*
 * Opens a migrated SQLite store for a test and arranges its limits and refused writes. Opening
 * connects first, then gives one copy of the backend to the test and the other to the probe, so
 * both work through the same pool. Refusals are triggers kept in the database itself, so they bind
 * the pool's other connections too until dropped.
 */
#include "support/sqlite_store.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/storage/sqlite/connect.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek::testing {

// The base takes its reference to the pool before the backend is moved from; the move hands over
// the pointer and leaves the pool where it is.
SqliteProbe::SqliteProbe(SqliteBackend backend, std::uint32_t connections)
    : SqlProbe(*backend.pool, SqlDialect::Sqlite), backend_(std::move(backend)), connections_(connections) {}

void SqliteProbe::use_smallest_statement_limits() {
  // Every lease is held until the loop ends, since a connection returned early could be handed out
  // again and another would keep its old limit.
  std::vector<sqlite::Pool::Lease> leases;
  for (std::uint32_t i = 0; i < connections_; ++i) {
    auto lease = backend_.pool->checkout();
    ASSERT_TRUE(lease.ok()) << lease.error().to_string();
    sqlite3_limit((*lease)->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
    leases.push_back(std::move(*lease));
  }
}

Fault SqliteProbe::refuse(const std::string& event, const std::string& table, const std::string& condition) {
  const std::string name = next_fault_name();
  exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + condition +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The guard calls back into this probe, so it must be lifted or destroyed before the probe is.
  return Fault([this, name] { exec("DROP TRIGGER " + name); });
}

Result<std::unique_ptr<TestStore>> SqliteTestStore::open() {
  auto store = std::unique_ptr<SqliteTestStore>(new SqliteTestStore());
  DROVEK_TRY_ASSIGN(SqliteBackend opened, sqlite_connect_backend(store->path_, kConnections, true));
  store->backend_ = StorageBackend{opened};
  store->probe_ = std::make_unique<SqliteProbe>(std::move(opened), kConnections);
  return std::unique_ptr<TestStore>(std::move(store));
}

Result<StorageBackend> SqliteTestStore::connect_again(std::uint32_t connections) const {
  DROVEK_TRY_ASSIGN(SqliteBackend opened, sqlite_connect_backend(path_, connections, false));
  return StorageBackend{std::move(opened)};
}

}  // namespace drovek::testing
