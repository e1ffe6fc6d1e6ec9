/*
 * Runs SQL on one SQLite handle: a statement is looked up in the cache or prepared, its values are
 * bound, it is stepped, and a guard then resets it for the next use. Opening registers the handle
 * with the process's list and closing takes it off again, both under a fork gate pass. Failures
 * are turned into storage errors from the handle's current message, so they must be read before
 * another call on the handle replaces it. Checkpoints and waiting for other writers go through the
 * optional BusyWait once it is installed.
 */
#include "core/storage/sqlite/connection.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <type_traits>

#include "core/storage/sqlite/failure.hpp"
#include "core/storage/sqlite/process_handles.hpp"
#include "core/util/fork_gate.hpp"

namespace drovek::sqlite {

namespace {

// A statement whose step failed must be reset before it is used again, and
// its bindings cleared so no value outlives the call.
struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Binds one value at a 1-based index and returns SQLite's result code. SQLITE_MISUSE doubles as
// the mark for a type SQLite has no binding for, which prepare() turns into its own message.
int bind_value(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SqlNull>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the SqlStatement
          // must outlive the stepping. It does: the caller owns it, and StatementReset clears the
          // bindings before the call returns.
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // A zero-length blob is still a blob, not NULL.
          return sqlite3_bind_blob64(stmt, index, v.empty() ? "" : static_cast<const void*>(v.data()),
                                     v.size(), SQLITE_STATIC);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int(stmt, index, v ? 1 : 0);
        } else {
          // Arrays exist only for PostgreSQL's `= ANY($n)`; SQLite lists are
          // rendered one bind per element.
          return SQLITE_MISUSE;
        }
      },
      value);
}

}  // namespace

int Row::size() const { return sqlite3_column_count(stmt_); }
bool Row::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
// SQLite converts instead of failing: NULL reads as 0, and so as false in flag(). Ask is_null()
// first where the difference matters.
std::int64_t Row::int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Row::real(int c) const { return sqlite3_column_double(stmt_, c); }
bool Row::flag(int c) const { return sqlite3_column_int64(stmt_, c) != 0; }

std::string Row::text(int c) const {
  // The text is fetched before its length because fetching may convert the value, and
  // sqlite3_column_bytes then counts the converted form. Using the length keeps NUL bytes inside
  // the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)));
}

Bytes Row::blob(int c) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
  // empty Bytes.
  if (data == nullptr) return {};
  return Bytes(data, data + sqlite3_column_bytes(stmt_, c));
}

// Ask for the stored type before reading the column through another accessor: once SQLite has
// converted a value, the type it reports is undefined. NULL comes back as Stored::Null, not as an
// empty optional.
std::optional<sql::Stored> Row::stored(int c) const {
  switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_INTEGER: return sql::Stored::Integer;
    case SQLITE_FLOAT: return sql::Stored::Real;
    case SQLITE_TEXT: return sql::Stored::Text;
    case SQLITE_BLOB: return sql::Stored::Blob;
    default: return sql::Stored::Null;
  }
}

void Connection::DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db) : owner_(getpid()), db_(db) {}

Connection::~Connection() {
  // A moved-from connection has given its handle away and has nothing to close.
  if (db_ == nullptr) return;
  if (getpid() != owner_) {
    // Inherited: its statements and handle belong to the handle list's
    // let-go, and its wait state may still be named by the handle's hooks.
    for (auto& [text, statement] : cache_) static_cast<void>(statement.release());
    static_cast<void>(db_.release());
    static_cast<void>(busy_wait_.release());
    return;
  }
  const util::ForkGate::Pass pass;
  // The statements go first, since an unfinalized one would keep the handle alive past
  // sqlite3_close_v2. The handle list is told while the pointer is still valid, before the reset
  // closes it.
  cache_.clear();
  process_handles::closing(db_.get());
  db_.reset();
}

Result<Connection> Connection::open(const std::string& path) {
  // SQLite reads the name up to its first NUL: the rest would be dropped
  // without a word, and another file opened in its place.
  if (path.find('\0') != std::string::npos) {
    return CoreError::invalid_input("the database path contains a NUL byte");
  }
  const util::ForkGate::Pass pass;
  process_handles::let_go_of_inherited();
  sqlite3* db = nullptr;
  // The pool hands a connection to one thread at a time, so SQLite's own
  // per-connection mutex is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed,
    // so the text is copied out first. The handle is null only when SQLite could not allocate one.
    std::string message = db != nullptr ? sqlite3_errmsg(db) + system_reason(db, rc) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return CoreError::storage(fmt::format("unable to open database file {}: {}", path, message));
  }
  sqlite3_extended_result_codes(db, 1);
  // Only a handle that opened gets registered, so each entry is matched by the closing() call in
  // the destructor.
  process_handles::opened(db);
  return Connection(db);
}

CoreError Connection::last_error(std::string_view context) const {
  std::string message = describe_failure(db_.get());
  if (!context.empty()) message = fmt::format("{}: {}", context, message);
  return CoreError::storage(std::move(message));
}

Status Connection::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // promise.
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return CoreError::storage(describe_failure(db_.get()));
  }
  return {};
}

// Unlike exec, goes through the statement cache, which spares parsing the same text each time.
// Meant for a single statement that yields no rows: anything but SQLITE_DONE from the first step
// counts as failure.
Status Connection::control(std::string_view sql) {
  DROVEK_TRY_ASSIGN(sqlite3_stmt* stmt, prepare(SqlStatement{std::string(sql), {}}));
  StatementReset reset{stmt};
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    // Worded as exec words it: the same failure reads the same either way.
    return CoreError::storage(describe_failure(db_.get()));
  }
  return {};
}

// Returns a statement with its values bound and ready to step. The cache owns it until the
// connection closes, so callers must not finalize it, but must put a StatementReset on it at once.
// The exact text is the key, so two users of the same text share one statement and must not
// overlap.
Result<sqlite3_stmt*> Connection::prepare(const SqlStatement& statement) {
  auto found = cache_.find(statement.text);
  sqlite3_stmt* stmt = nullptr;
  if (found != cache_.end()) {
    stmt = found->second.get();
  } else {
    const int rc = sqlite3_prepare_v3(db_.get(), statement.text.data(), static_cast<int>(statement.text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return last_error("prepare");
    if (stmt == nullptr) return CoreError::storage("prepare: empty statement");
    cache_.emplace(statement.text, StmtPtr(stmt));
  }
  const int expected = sqlite3_bind_parameter_count(stmt);
  // Checked because SQLite would quietly read a missing value as NULL. Two placeholders with one
  // value give "statement expects 2 binds, 1 given".
  if (expected != static_cast<int>(statement.binds.size())) {
    return CoreError::storage(
        fmt::format("statement expects {} binds, {} given", expected, statement.binds.size()));
  }
  for (std::size_t i = 0; i < statement.binds.size(); ++i) {
    const int rc = bind_value(stmt, static_cast<int>(i) + 1, statement.binds[i]);
    if (rc != SQLITE_OK) {
      // The caller has no StatementReset yet at this point, so the values bound before the failing
      // one are cleared here.
      sqlite3_clear_bindings(stmt);
      if (rc == SQLITE_MISUSE) return CoreError::storage("array values cannot be bound on SQLite");
      return last_error("bind");
    }
  }
  return stmt;
}

// Runs the statement to its end, discarding any rows. The count returned belongs to the latest
// INSERT, UPDATE or DELETE on this connection, so after another kind of statement it is left over
// from an earlier one.
Result<std::int64_t> Connection::execute(const SqlStatement& statement) {
  DROVEK_TRY_ASSIGN(sqlite3_stmt* stmt, prepare(statement));
  StatementReset reset{stmt};
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  // The error is built before the reset guard's destructor runs, while the handle still describes
  // this failure.
  if (rc != SQLITE_DONE) return last_error();
  return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
}

void Connection::wait_for_other_writers() {
  if (busy_wait_) return;
  busy_wait_ = std::make_unique<BusyWait>();
  busy_wait_->install(db_.get());
}

Status Connection::truncate_log() {
  constexpr int kMode = SQLITE_CHECKPOINT_TRUNCATE;
  const int rc = busy_wait_ ? busy_wait_->checkpoint(db_.get(), "main", kMode)
                            : sqlite3_wal_checkpoint_v2(db_.get(), "main", kMode, nullptr, nullptr);
  if (rc != SQLITE_OK) return last_error("checkpoint");
  return {};
}

Status Connection::copy_log() {
  if (sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
    return last_error("checkpoint");
  }
  return {};
}

// Before wait_for_other_writers() there is nothing to hold the request, and it is dropped without
// an error.
void Connection::hand_off_checkpoints(std::function<bool()> request) {
  if (busy_wait_) busy_wait_->hand_off_checkpoints(std::move(request));
}

// Calls on_row for each row until it returns false, which ends the scan early and counts as
// success. The callback must not run the same SQL text on this connection, because the cache would
// hand it the statement being stepped here.
Status Connection::scan(const SqlStatement& statement, const std::function<bool(const sql::Row&)>& on_row) {
  DROVEK_TRY_ASSIGN(sqlite3_stmt* stmt, prepare(statement));
  StatementReset reset{stmt};
  // One Row serves the whole scan: it reads whatever row the statement currently stands on.
  const Row row(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!on_row(row)) return {};
  }
  if (rc != SQLITE_DONE) return last_error();
  return {};
}

std::string_view Connection::begin_statement(sql::TxKind kind) const {
  switch (kind) {
    case sql::TxKind::Write: return "BEGIN IMMEDIATE";
    case sql::TxKind::Exclusive: return "BEGIN EXCLUSIVE";
    case sql::TxKind::Deferred: return "BEGIN";
  }
  return "BEGIN";
}

// Asks SQLite itself instead of keeping a flag, so the answer stays right when an error made
// SQLite roll the transaction back on its own.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

// Read from the error's text rather than the handle, which a rollback since
// has reset: SQLite words primary-key and unique violations alike.
bool Connection::is_unique_violation(const CoreError& error) const {
  return error.kind() == ErrorKind::Storage && error.detail().find("UNIQUE constraint failed") != std::string::npos;
}

// Belongs to the connection, not to a statement: read it before the next insert. It is 0 when
// nothing has been inserted yet.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

}  // namespace drovek::sqlite
