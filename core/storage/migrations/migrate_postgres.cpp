#include "core/storage/migrations/migrate.hpp"

#include "core/storage/migrations/migration.hpp"
#include "core/storage/migrations/runner.hpp"
#include "core/storage/migrations/schema_builder.hpp"

namespace drovek::migrations {

Result<std::vector<std::string>> migrate_postgres(postgres::Connection& connection, const std::string& schema) {
  // The search path may name a schema that does not exist yet; it takes
  // effect once the schema is there.
  DROVEK_TRY(connection.exec("SET search_path TO " + quote_identifier(schema)));
  DROVEK_TRY(create_schema_postgres(connection, schema));
  return run_migrations_postgres(connection, kCoreMigrationsTable, core_migrations());
}

Result<bool> is_migrated_postgres(postgres::Connection& connection) {
  // current_schema() is null while the search path names a missing schema,
  // so an unmigrated database answers false without creating anything.
  DROVEK_TRY_ASSIGN(auto rows, connection.query({"SELECT COUNT(*) AS count FROM information_schema.tables WHERE "
                                                 "table_schema = current_schema() AND table_name = "
                                                 "'schema_migrations'",
                                                 {}}));
  return rows.rows() > 0 && rows.int64(0, 0) > 0;
}

}  // namespace drovek::migrations
