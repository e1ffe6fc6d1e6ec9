#pragma once
// The PostgreSQL store under test: a fresh, migrated schema of its own,
// dropped with the store, and its probe.
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "support/postgres_schema.hpp"
#include "support/sql_probe.hpp"

namespace drovek::testing {

class PostgresProbe final : public SqlProbe {
 public:
  explicit PostgresProbe(PostgresBackend backend);

  // PostgreSQL's limit of 65,535 binds a statement is fixed.
  void use_smallest_statement_limits() override {}

 protected:
  Fault refuse(const std::string& event, const std::string& table, const std::string& condition) override;

 private:
  PostgresBackend backend_;
};

class PostgresTestStore final : public TestStore {
 public:
  static constexpr std::uint32_t kConnections = 8;

  static Result<std::unique_ptr<TestStore>> open();
  ~PostgresTestStore() override;

  const StorageBackend& backend() const override { return backend_; }
  StoreProbe& probe() override { return *probe_; }
  WriteRefusals* refusals() override { return probe_.get(); }
  Result<StorageBackend> connect_again(std::uint32_t connections) const override;

 private:
  PostgresTestStore() = default;

  PostgresSchema schema_{"drovek_store"};
  StorageBackend backend_;
  std::unique_ptr<PostgresProbe> probe_;
};

}  // namespace drovek::testing
