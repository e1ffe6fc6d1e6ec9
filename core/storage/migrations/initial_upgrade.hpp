#pragma once
// The rest of the first migration: it must also bring tables created by older
// releases up to date, so it adds the columns they lack, creates the indexes,
// recomputes `has_deps` of pending jobs and drops the payload table that
// older releases kept beside `jobs`.
#include <string>
#include <vector>

#include "core/storage/migrations/migration.hpp"

namespace drovek::migrations {

void add_late_columns(SqlDialect dialect, std::vector<MigrationStatement>& statements);
void create_initial_indexes(std::vector<MigrationStatement>& statements);
// True for a `jobs` row that has at least one row in `job_dependencies`.
std::string jobs_with_dependencies_expr();
MigrationStatement has_deps_backfill_statement();
MigrationStatement drop_job_payloads_statement();

}  // namespace drovek::migrations
