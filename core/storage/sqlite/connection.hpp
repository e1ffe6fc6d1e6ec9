#pragma once
// A thin owner of one sqlite3 handle with a cache of prepared statements.
// Not thread-safe: one thread uses a connection at a time (the pool sees to it).
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sqlite/busy_wait.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sqlite {

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int size() const;
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::int32_t int32(int column) const;
  double real(int column) const;
  bool flag(int column) const;  // non-zero integer
  std::string text(int column) const;
  Bytes blob(int column) const;
  std::optional<std::int64_t> opt_int64(int column) const;
  std::optional<std::int32_t> opt_int32(int column) const;
  std::optional<double> opt_real(int column) const;
  std::optional<std::string> opt_text(int column) const;
  std::optional<Bytes> opt_blob(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating when missing) the database file at `path`.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs one or more statements without binds (pragmas, schema, BEGIN/COMMIT).
  Status exec(std::string_view sql);
  // Runs a statement and returns the number of rows it changed.
  Result<std::int64_t> execute(const SqlStatement& statement);
  // Runs a statement and calls `on_row` for each row; an error from the
  // callback stops the walk and is returned.
  Status query(const SqlStatement& statement, const std::function<Status(const Row&)>& on_row);

  // Runs a statement and calls `on_row` for each row while it answers true;
  // the rows after the first false are never read.
  Status scan(const SqlStatement& statement, const std::function<bool(const Row&)>& on_row);

  template <class T, class F>
  Result<std::vector<T>> query_all(const SqlStatement& statement, F&& convert) {
    std::vector<T> out;
    auto status = query(statement, [&](const Row& row) -> Status {
      out.push_back(convert(row));
      return {};
    });
    if (!status.ok()) return std::move(status).error();
    return out;
  }

  template <class T, class F>
  Result<std::optional<T>> query_one(const SqlStatement& statement, F&& convert) {
    std::optional<T> out;
    auto status = query(statement, [&](const Row& row) -> Status {
      if (!out) out.emplace(convert(row));
      return {};
    });
    if (!status.ok()) return std::move(status).error();
    return out;
  }

  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_.get(); }

  // From now on a statement that meets another writer waits for it (up to
  // `kBusyWaitLimit`) instead of failing as busy at once.
  void wait_for_other_writers();
  bool waits_for_other_writers() const { return busy_wait_ != nullptr; }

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

  // Statements are finalized before the handle closes, and the handle before
  // the wait state its hooks point at: members are destroyed in reverse order
  // of declaration.
  std::unique_ptr<BusyWait> busy_wait_;
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::unordered_map<std::string, StmtPtr> cache_;
};

}  // namespace drovek::sqlite
