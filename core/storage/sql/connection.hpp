#pragma once
// What the logic shared by the SQL backends needs of a connection: run a
// statement, read its rows, and open and close a transaction. The SQLite and
// the PostgreSQL connection implement it; what differs between them (how a
// transaction takes its locks, waiting for other writers, which error is a
// unique-key violation) stays behind it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// How a value was stored, where the store keeps a type per value.
enum class Stored { Null, Integer, Real, Text, Blob };

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  virtual int size() const = 0;
  virtual bool is_null(int column) const = 0;
  virtual std::int64_t int64(int column) const = 0;
  virtual double real(int column) const = 0;
  // A boolean column, or an integer one that is not 0.
  virtual bool flag(int column) const = 0;
  virtual std::string text(int column) const = 0;
  virtual Bytes blob(int column) const = 0;
  // The type the value was stored with: SQLite keeps one per value, so a
  // row written by other hands may hold text where a number belongs. None
  // where the column's type decides (PostgreSQL). Ask before the value is
  // read: SQLite converts a value in place as it is read as another type.
  virtual std::optional<Stored> stored(int /*column*/) const { return std::nullopt; }

  std::int32_t int32(int column) const { return static_cast<std::int32_t>(int64(column)); }
  std::optional<std::int64_t> opt_int64(int column) const;
  std::optional<std::int32_t> opt_int32(int column) const;
  std::optional<double> opt_real(int column) const;
  std::optional<std::string> opt_text(int column) const;
  std::optional<Bytes> opt_blob(int column) const;

 protected:
  ~Row() = default;
};

// How a transaction takes its locks.
enum class TxKind {
  Write,      // reads that decide writes: no other writer may come between them
  Exclusive,  // the same, and no other connection may even read meanwhile
  Deferred,   // takes its locks as its statements need them
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual SqlDialect dialect() const = 0;
  // Runs a statement and returns the number of rows it changed.
  virtual Result<std::int64_t> execute(const SqlStatement& statement) = 0;
  // Runs a statement and calls `on_row` for each row while it answers true;
  // the rows after the first false are never read.
  virtual Status scan(const SqlStatement& statement, const std::function<bool(const Row&)>& on_row) = 0;
  // Runs a statement inside the open transaction when the caller reads
  // nothing of its outcome: its failure fails the transaction, here or at a
  // later call (COMMIT at the latest). A backend may send it together with
  // what follows. Outside a transaction it runs at once.
  virtual Status execute_deferred(SqlStatement statement) {
    auto ran = execute(statement);
    if (!ran.ok()) return std::move(ran).error();
    return {};
  }
  // Runs statement text without binds (savepoints, pragmas, schema).
  virtual Status exec(std::string_view sql) = 0;
  // Runs BEGIN, COMMIT or ROLLBACK. A backend that can keeps them prepared:
  // they open and close every transaction.
  virtual Status control(std::string_view sql) { return exec(sql); }

  // The statement that opens a transaction of `kind`.
  virtual std::string_view begin_statement(TxKind kind) const = 0;
  virtual bool in_transaction() const = 0;

  // Refused inside a transaction that an earlier failure left open, rather
  // than running statements in it.
  Status begin(TxKind kind);
  Status commit();
  // Undoes the open transaction after `error` and returns `error`; a failing
  // rollback is logged, since the caller needs the error that started it.
  // The database may already have rolled back by itself (SQLite does after
  // a disk-full error): there is then nothing left to undo.
  CoreError rollback(CoreError error);

  // Whether `error`, the last failure of this connection, broke a unique key.
  virtual bool is_unique_violation(const CoreError& error) const = 0;
  // Whether `error`, the last failure of this connection, says a row it
  // read could not be sent: a value too big for the server to give back,
  // or one it finds damaged. Never on SQLite, which hands back what it took.
  virtual bool is_unsendable_row(const CoreError& /*error*/) const { return false; }

  // The channel on which the store's writers announce a job they made
  // claimable, in the transaction that makes it, so that idle workers
  // elsewhere claim it at once (sql_common/change_notice.hpp). None where
  // the store's change watch sees every commit by itself (SQLite), or on a
  // connection that belongs to no queue's store.
  virtual std::optional<std::string> change_channel() const { return std::nullopt; }

  // Calls `on_row` for every row; an error from the callback stops the walk
  // and is returned.
  Status query(const SqlStatement& statement, const std::function<Status(const Row&)>& on_row);

  template <class T, class F>
  Result<std::vector<T>> query_all(const SqlStatement& statement, F&& convert) {
    std::vector<T> out;
    DROVEK_TRY(scan(statement, [&](const Row& row) {
      out.push_back(convert(row));
      return true;
    }));
    return out;
  }

  // The first column of every row, as text: the ids or names a statement
  // selects.
  Result<std::vector<std::string>> query_texts(const SqlStatement& statement) {
    return query_all<std::string>(statement, [](const Row& row) { return row.text(0); });
  }

  // The first row converted, or none; the rows after it are never read.
  template <class T, class F>
  Result<std::optional<T>> query_one(const SqlStatement& statement, F&& convert) {
    std::optional<T> out;
    DROVEK_TRY(scan(statement, [&](const Row& row) {
      out.emplace(convert(row));
      return false;
    }));
    return out;
  }
};

// Runs `body` (returning Status or Result<T>) inside one transaction of
// `kind`: commits what succeeded, rolls back what did not.
template <class Body>
auto run_transaction(Connection& connection, TxKind kind, Body&& body) -> decltype(body()) {
  DROVEK_TRY(connection.begin(kind));
  auto outcome = body();
  if (!outcome.ok()) return connection.rollback(std::move(outcome).error());
  auto committed = connection.commit();
  if (!committed.ok()) return connection.rollback(std::move(committed).error());
  return outcome;
}

}  // namespace drovek::sql
