#pragma once
// The SQLite store under test: a migrated file in a fresh directory, and its
// probe, which reads and writes the tables through the backend's own pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sqlite/connect.hpp"
#include "core/storage/sqlite/pool.hpp"
#include "support/sql_probe.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SqliteProbe final : public SqlProbe {
 public:
  SqliteProbe(SqliteBackend backend, std::uint32_t connections)
      : SqlProbe(*backend.pool, SqlDialect::Sqlite), backend_(std::move(backend)), connections_(connections) {}

  // SQLite builds may raise the bind limit far above the default; 999 binds
  // is the smallest limit it was ever built with. The limit stays with each
  // pooled connection once set.
  void use_smallest_statement_limits() override {
    std::vector<sqlite::Pool::Lease> leases;
    for (std::uint32_t i = 0; i < connections_; ++i) {
      auto lease = backend_.pool->checkout();
      ASSERT_TRUE(lease.ok()) << lease.error().to_string();
      sqlite3_limit((*lease)->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
      leases.push_back(std::move(*lease));
    }
  }

 protected:
  Fault refuse(const std::string& event, const std::string& table, const std::string& condition) override {
    const std::string name = next_fault_name();
    exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + condition +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    return Fault([this, name] { exec("DROP TRIGGER " + name); });
  }

 private:
  SqliteBackend backend_;
  std::uint32_t connections_;
};

class SqliteTestStore final : public TestStore {
 public:
  static constexpr std::uint32_t kConnections = 8;

  static Result<std::unique_ptr<TestStore>> open() {
    auto store = std::unique_ptr<SqliteTestStore>(new SqliteTestStore());
    DROVEK_TRY_ASSIGN(SqliteBackend opened, sqlite_connect_backend(store->path_, kConnections, true));
    store->backend_ = StorageBackend{opened};
    store->probe_ = std::make_unique<SqliteProbe>(std::move(opened), kConnections);
    return std::unique_ptr<TestStore>(std::move(store));
  }

  const StorageBackend& backend() const override { return backend_; }
  StoreProbe& probe() override { return *probe_; }
  Result<StorageBackend> connect_again(std::uint32_t connections) const override {
    DROVEK_TRY_ASSIGN(SqliteBackend opened, sqlite_connect_backend(path_, connections, false));
    return StorageBackend{std::move(opened)};
  }

 private:
  SqliteTestStore() : path_(dir_.file("queue.db")) {}

  // The file's connections close before its directory goes away.
  TempDir dir_;
  std::string path_;
  StorageBackend backend_;
  std::unique_ptr<SqliteProbe> probe_;
};

}  // namespace drovek::testing
