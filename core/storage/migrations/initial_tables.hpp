#pragma once
// The seventeen base tables that the first migration creates.
#include <vector>

#include "core/storage/migrations/migration.hpp"

namespace drovek::migrations {

// Appends one CREATE TABLE IF NOT EXISTS per base table, `jobs` first.
void create_initial_tables(SqlDialect dialect, std::vector<MigrationStatement>& statements);

}  // namespace drovek::migrations
