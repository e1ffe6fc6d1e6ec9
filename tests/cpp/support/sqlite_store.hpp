#pragma once
// The SQLite store under test: a migrated file in a fresh directory, and its
// probe, which reads and writes the tables through the backend's own pool.
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "support/sql_probe.hpp"
#include "support/temp_dir.hpp"

namespace drovek::testing {

class SqliteProbe final : public SqlProbe {
 public:
  SqliteProbe(SqliteBackend backend, std::uint32_t connections);

  // SQLite builds may raise the bind limit far above the default; 999 binds
  // is the smallest limit it was ever built with. The limit stays with each
  // pooled connection once set.
  void use_smallest_statement_limits() override;

 protected:
  Fault refuse(const std::string& event, const std::string& table, const std::string& condition) override;

 private:
  SqliteBackend backend_;
  std::uint32_t connections_;
};

class SqliteTestStore final : public TestStore {
 public:
  static constexpr std::uint32_t kConnections = 8;

  static Result<std::unique_ptr<TestStore>> open();

  const StorageBackend& backend() const override { return backend_; }
  StoreProbe& probe() override { return *probe_; }
  WriteRefusals* refusals() override { return probe_.get(); }
  Result<StorageBackend> connect_again(std::uint32_t connections) const override;

 private:
  SqliteTestStore() : path_(dir_.file("queue.db")) {}

  // The file's connections close before its directory goes away.
  TempDir dir_;
  std::string path_;
  StorageBackend backend_;
  std::unique_ptr<SqliteProbe> probe_;
};

}  // namespace drovek::testing
