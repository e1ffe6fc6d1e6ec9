#pragma once
// The PostgreSQL store under test: a fresh, migrated schema of its own,
// dropped with the store, and its probe.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/storage/postgres/connect.hpp"
#include "support/postgres_schema.hpp"
#include "support/sql_probe.hpp"

namespace drovek::testing {

class PostgresProbe final : public SqlProbe {
 public:
  explicit PostgresProbe(PostgresBackend backend)
      : SqlProbe(*backend.pool, SqlDialect::Postgres), backend_(std::move(backend)) {}

  // PostgreSQL's limit of 65,535 binds a statement is fixed.
  void use_smallest_statement_limits() override {}

 protected:
  Fault refuse(const std::string& event, const std::string& table, const std::string& condition) override {
    const std::string name = next_fault_name();
    exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + condition +
         " THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
    exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + name +
         "()");
    return Fault([this, name, table] {
      exec("DROP TRIGGER " + name + " ON " + table);
      exec("DROP FUNCTION " + name + "()");
    });
  }

 private:
  PostgresBackend backend_;
};

class PostgresTestStore final : public TestStore {
 public:
  static constexpr std::uint32_t kConnections = 8;

  static Result<std::unique_ptr<TestStore>> open() {
    auto store = std::unique_ptr<PostgresTestStore>(new PostgresTestStore());
    if (!store->schema_.available()) return CoreError::storage("PostgreSQL unreachable at " + postgres_url());
    DROVEK_TRY_ASSIGN(PostgresBackend opened,
                      postgres_connect_backend(store->schema_.url(), kConnections, store->schema_.name(), true));
    store->backend_ = StorageBackend{opened};
    store->probe_ = std::make_unique<PostgresProbe>(std::move(opened));
    return std::unique_ptr<TestStore>(std::move(store));
  }

  ~PostgresTestStore() override {
    // The pool's connections close before the schema is dropped.
    probe_.reset();
    backend_ = StorageBackend{};
  }

  const StorageBackend& backend() const override { return backend_; }
  StoreProbe& probe() override { return *probe_; }
  Result<StorageBackend> connect_again(std::uint32_t connections) const override {
    DROVEK_TRY_ASSIGN(PostgresBackend opened,
                      postgres_connect_backend(schema_.url(), connections, schema_.name(), false));
    return StorageBackend{std::move(opened)};
  }

 private:
  PostgresTestStore() = default;

  PostgresSchema schema_{"drovek_store"};
  StorageBackend backend_;
  std::unique_ptr<PostgresProbe> probe_;
};

}  // namespace drovek::testing
