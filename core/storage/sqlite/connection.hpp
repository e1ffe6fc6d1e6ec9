#pragma once
// A thin owner of one sqlite3 handle with a cache of prepared statements.
// Not thread-safe: one thread uses a connection at a time (the pool sees to it).
//
// Opening and closing pass the fork gate (util/fork_gate.hpp) and keep the
// process's list of handles (process_handles.hpp). A connection that a
// forked child inherited is never closed through its owner there: the
// child's first open closes the handle, and the owner only forgets it.
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sql/connection.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sqlite/busy_wait.hpp"

namespace drovek::sqlite {

// The current row of a running statement; valid only inside the row callback.
class Row final : public sql::Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int size() const override;
  bool is_null(int column) const override;
  std::int64_t int64(int column) const override;
  double real(int column) const override;
  bool flag(int column) const override;  // non-zero integer
  std::string text(int column) const override;
  Bytes blob(int column) const override;
  std::optional<sql::Stored> stored(int column) const override;

 private:
  sqlite3_stmt* stmt_;
};

class Connection final : public sql::Connection {
 public:
  // Opens (creating when missing) the database file at `path`; a path with
  // a NUL byte in it is refused.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = delete;
  ~Connection() override;

  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  // Runs one or more statements without binds (pragmas, schema, BEGIN/COMMIT).
  Status exec(std::string_view sql) override;
  Status control(std::string_view sql) override;
  Result<std::int64_t> execute(const SqlStatement& statement) override;
  Status scan(const SqlStatement& statement, const std::function<bool(const sql::Row&)>& on_row) override;

  // Write: "BEGIN IMMEDIATE", which takes the write lock at once; Exclusive:
  // "BEGIN EXCLUSIVE"; Deferred: a plain "BEGIN", whose first read fixes the
  // snapshot.
  std::string_view begin_statement(sql::TxKind kind) const override;
  bool in_transaction() const override;
  bool is_unique_violation(const CoreError& error) const override;

  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_.get(); }

  // From now on a statement that meets another writer waits for it (up to
  // `kBusyWaitLimit`) instead of failing as busy at once.
  void wait_for_other_writers();
  bool waits_for_other_writers() const { return busy_wait_ != nullptr; }

  // The transactions committed through this connection since it began to
  // wait for other writers.
  std::uint64_t commits() const { return busy_wait_ ? busy_wait_->commits() : 0; }

  // Copies the whole write-ahead log into the database file and empties the
  // log file. It waits for other connections at most kCheckpointWaitLimit
  // (not at all before wait_for_other_writers), and fails as busy when a
  // reader or writer elsewhere is still inside the log by then.
  Status truncate_log();
  // Copies what it can of the log back into the database file, waiting for
  // nobody and holding up nobody (a passive checkpoint).
  Status copy_log();
  // Lets `request` take over the routine checkpoints this connection's
  // commits call for (see BusyWait::hand_off_checkpoints). Only once the
  // connection waits for other writers.
  void hand_off_checkpoints(std::function<bool()> request);

  // The storage error for the connection's last failure, with `context`
  // naming what was attempted.
  CoreError last_error(std::string_view context = {}) const;

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };
  struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

  explicit Connection(sqlite3* db);
  Result<sqlite3_stmt*> prepare(const SqlStatement& statement);

  // The process that opened the handle.
  pid_t owner_;

  // Statements are finalized before the handle closes, and the handle before
  // the wait state its hooks point at: members are destroyed in reverse order
  // of declaration.
  std::unique_ptr<BusyWait> busy_wait_;
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::unordered_map<std::string, StmtPtr> cache_;
};

}  // namespace drovek::sqlite
