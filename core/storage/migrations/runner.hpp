#pragma once
// What the migration runners of both databases share. Each applies the
// migrations a database has not recorded yet, in name order, each in its own
// transaction together with its row in the migrations table. The runners
// know nothing of the core schema: the workflow stores call them with their
// own table and list. Several processes may migrate one database at once:
// each migration's transaction first takes the database's write lock
// (SQLite) or the schema's migration lock (PostgreSQL) and only then checks
// whether the migration is still pending, so exactly one process applies it.
#include "core/result.hpp"
#include "core/storage/migrations/migration.hpp"

namespace drovek::migrations {

// The table in which the queue's own schema records its migrations.
inline constexpr const char* kCoreMigrationsTable = "schema_migrations";

// The list sorted by name, byte by byte, keeping the order of equal names;
// a name given twice is a config error naming it.
Result<MigrationList> ordered_migrations(const MigrationList& migrations);

}  // namespace drovek::migrations
