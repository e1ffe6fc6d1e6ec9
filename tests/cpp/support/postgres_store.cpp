/*
 * Opens a storage backend on a schema of its own and pairs it with a probe that can make chosen
 * writes fail. open() goes from schema to backend to probe, and backend and probe are released in
 * the reverse order, ahead of the schema.
 */
#include "support/postgres_store.hpp"

#include <utility>

#include "core/storage/postgres/connect.hpp"

namespace drovek::testing {

// The base is initialised before backend_, so the pool is read before the move empties the
// parameter.
PostgresProbe::PostgresProbe(PostgresBackend backend)
    : SqlProbe(*backend.pool, SqlDialect::Postgres), backend_(std::move(backend)) {}

// Installs a row trigger that raises an exception when the condition holds, which makes PostgreSQL
// abort the statement. Function and trigger share one generated name.
Fault PostgresProbe::refuse(const std::string& event, const std::string& table, const std::string& condition) {
  const std::string name = next_fault_name();
  exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + condition +
       " THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + name +
       "()");
  // The trigger goes first, since PostgreSQL refuses to drop a function that a trigger still
  // depends on.
  return Fault([this, name, table] {
    exec("DROP TRIGGER " + name + " ON " + table);
    exec("DROP FUNCTION " + name + "()");
  });
}

Result<std::unique_ptr<TestStore>> PostgresTestStore::open() {
  auto store = std::unique_ptr<PostgresTestStore>(new PostgresTestStore());
  if (!store->schema_.available()) return CoreError::storage("PostgreSQL unreachable at " + postgres_url());
  DROVEK_TRY_ASSIGN(PostgresBackend opened,
                    postgres_connect_backend(store->schema_.url(), kConnections, store->schema_.name(), true));
  // Copied here and moved on the next line; the other way round, backend_ would get a moved-from
  // value.
  store->backend_ = StorageBackend{opened};
  store->probe_ = std::make_unique<PostgresProbe>(std::move(opened));
  return std::unique_ptr<TestStore>(std::move(store));
}

PostgresTestStore::~PostgresTestStore() {
  // The pool's connections close before the schema is dropped.
  probe_.reset();
  backend_ = StorageBackend{};
}

Result<StorageBackend> PostgresTestStore::connect_again(std::uint32_t connections) const {
  DROVEK_TRY_ASSIGN(PostgresBackend opened,
                    postgres_connect_backend(schema_.url(), connections, schema_.name(), false));
  return StorageBackend{std::move(opened)};
}

}  // namespace drovek::testing
