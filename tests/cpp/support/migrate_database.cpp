/*
 * Sends each migration request to the SQLite or PostgreSQL implementation by the database's
 * dialect, and hands its result back unchanged, errors included.
 */
#include "support/migrate_database.hpp"

#include "core/storage/postgres/migrations.hpp"
#include "core/storage/sqlite/migrations.hpp"

namespace drovek::testing {

Result<std::vector<std::string>> migrate_core(SqlTestDatabase& db) {
  // Any dialect other than Sqlite falls through to PostgreSQL here and below, so a third one would
  // need its own branch in each function.
  if (db.dialect() == SqlDialect::Sqlite) return migrations::migrate_sqlite(db.sqlite());
  return migrations::migrate_postgres(db.postgres(), db.schema());
}

Result<bool> core_is_migrated(SqlTestDatabase& db) {
  if (db.dialect() == SqlDialect::Sqlite) return migrations::is_migrated_sqlite(db.sqlite());
  return migrations::is_migrated_postgres(db.postgres());
}

Result<std::vector<std::string>> run_migrations(SqlTestDatabase& db, std::string_view table,
                                                const migrations::MigrationList& list) {
  if (db.dialect() == SqlDialect::Sqlite) return migrations::run_migrations_sqlite(db.sqlite(), table, list);
  return migrations::run_migrations_postgres(db.postgres(), table, list);
}

}  // namespace drovek::testing
