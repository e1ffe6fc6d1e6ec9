#pragma once
// Runs migrations on an SqlTestDatabase through the runner of its dialect.
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/migrations/runner.hpp"
#include "support/sql_database.hpp"

namespace drovek::testing {

Result<std::vector<std::string>> migrate_core(SqlTestDatabase& db);
Result<bool> core_is_migrated(SqlTestDatabase& db);
Result<std::vector<std::string>> run_migrations(SqlTestDatabase& db, std::string_view table,
                                                const migrations::MigrationList& list);

}  // namespace drovek::testing
