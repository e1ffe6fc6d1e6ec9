#include "core/storage/sqlite/connect.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "core/storage/migrations/runner.hpp"
#include "core/storage/sqlite/busy_wait.hpp"
#include "core/storage/sqlite/failure.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sqlite/migrations.hpp"
#include "core/util/fork_gate.hpp"

namespace drovek {

namespace {

constexpr std::string_view kUrlScheme = "sqlite://";

// SQLite opens URI file names; our own scheme prefix is its "file:".
std::string sqlite_file_name(const std::string& db_path) {
  if (db_path.starts_with(kUrlScheme)) return "file:" + db_path.substr(kUrlScheme.size());
  return db_path;
}

// Refuses a file that holds schema objects but no migrations ledger of
// ours: another application's database, which migrating would fill with
// our tables, or change to the queue's journal mode even unmigrated. The
// look happens before the pool opens, on a connection that only reads, so
// a refused file is left as it was. A new or empty file, and a store of
// ours, pass.
Status check_the_file_is_a_store(const std::string& file_name) {
  const util::ForkGate::Pass pass;
  DROVEK_TRY_ASSIGN(sqlite::Connection look, sqlite::Connection::open(file_name));
  sqlite3* db = look.raw();
  // A log already beside the file belongs to whoever wrote it: this
  // connection, if the last to close, would otherwise copy it into their
  // database. A log this look itself creates, it removes on closing.
  const char* main_file = sqlite3_db_filename(db, "main");
  if (main_file != nullptr && *main_file != '\0' && access(sqlite3_filename_wal(main_file), F_OK) == 0) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // A process that is switching a new file to WAL holds it locked for a moment.
  sqlite3_busy_timeout(db, static_cast<int>(sqlite::kBusyWaitLimit.count()));
  auto found = look.query_one<std::pair<bool, bool>>(
      {"SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name NOT LIKE 'sqlite!_%' ESCAPE '!'), "
       "EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)",
       {std::string(migrations::kCoreMigrationsTable)}},
      [](const sql::Row& row) { return std::pair(row.flag(0), row.flag(1)); });
  if (!found.ok()) {
    // In SQLite's words, as the pool would report it ("file is not a database").
    return CoreError::storage(
        fmt::format("unable to open database file {}: {}", file_name, sqlite::describe_failure(db)));
  }
  const auto [holds_objects, holds_ledger] = found->value_or(std::pair(false, false));
  if (holds_objects && !holds_ledger) {
    return CoreError::storage(fmt::format(
        "{} holds tables of another application and is not a drovek store (it has no {} table); "
        "it was left unchanged: give the queue a new or empty file",
        file_name, migrations::kCoreMigrationsTable));
  }
  return {};
}

}  // namespace

sql::ConnectionPool& sql_pool(const SqliteBackend& backend) { return *backend.pool; }

Result<SqliteBackend> sqlite_connect_backend(const std::string& db_path, std::uint32_t max_size,
                                             bool auto_migrate, sqlite::PoolOptions options) {
  options.max_size = max_size;
  const std::string file_name = sqlite_file_name(db_path);
  DROVEK_TRY(check_the_file_is_a_store(file_name));
  DROVEK_TRY_ASSIGN(auto pool, sqlite::Pool::open(file_name, options));
  SqliteBackend backend{std::move(pool)};
  if (auto_migrate) DROVEK_TRY(sqlite_migrate(backend));
  return backend;
}

Result<bool> sqlite_is_migrated(const SqliteBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return migrations::is_migrated_sqlite(*connection);
}

Result<MigrationReport> sqlite_migrate(const SqliteBackend& backend) {
  MigrationReport report;
  {
    // The sweep takes a connection of its own; this one goes back first so
    // the operation never holds two.
    DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
    DROVEK_TRY_ASSIGN(report.applied, migrations::migrate_sqlite(*connection));
  }
  DROVEK_TRY_ASSIGN(report.archived_jobs,
                    sql_ops::archive_old_jobs(*backend.pool, std::numeric_limits<std::int64_t>::max()));
  return report;
}

}  // namespace drovek
