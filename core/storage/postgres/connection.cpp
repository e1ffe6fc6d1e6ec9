/*
 * Wraps one libpq session and the results read from it. `connect` loads libpq, opens the session
 * and routes server notices to the debug log; `execute` and `scan` both go through `query`, whose
 * `PgResult` owns the rows that they count or walk. `error_of` turns a libpq failure into a
 * `CoreError` with the SQLSTATE at the end of its text, and the error predicates later find the
 * kind of failure in that text. The process and socket recorded at construction decide how the
 * destructor lets go of the session.
 */
#include "core/storage/postgres/connection.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "core/log.hpp"
#include "core/storage/postgres/connect_parameters.hpp"
#include "core/storage/postgres/params.hpp"

namespace drovek::postgres {

namespace {

constexpr const char* kLogTarget = "drovek::storage::postgres::connection";

void log_notice(void*, const char* message) {
  log::debug(kLogTarget, "server notice: {}", message);
}

// One row of a result, as the shared SQL logic reads rows.
class ResultRow final : public sql::Row {
 public:
  ResultRow(const PgResult& result, int row) : result_(result), row_(row) {}
  int size() const override { return result_.columns(); }
  bool is_null(int column) const override { return result_.is_null(row_, column); }
  std::int64_t int64(int column) const override { return result_.int64(row_, column); }
  double real(int column) const override { return result_.real(row_, column); }
  bool flag(int column) const override { return result_.flag(row_, column); }
  std::string text(int column) const override { return result_.text(row_, column); }
  Bytes blob(int column) const override { return result_.bytea(row_, column); }

 private:
  // Borrowed, not owned: a row handed to a callback is valid only while the `PgResult` behind it
  // lives, so a callback copies out what it wants to keep.
  const PgResult& result_;
  int row_;
};

// What a descriptor names, when it is a socket; 0 otherwise.
ino_t socket_inode(int descriptor) {
  struct stat named {};
  // libpq gives -1 for a connection without a socket. The 0 returned here makes the destructor
  // leave the descriptor alone.
  if (descriptor < 0 || ::fstat(descriptor, &named) != 0 || !S_ISSOCK(named.st_mode)) return 0;
  return named.st_ino;
}

template <class T>
T parse_integer(const char* text) {
  // `from_chars` writes only on success, so empty text, text that starts with no number, or a
  // number beyond T's range gives 0; "12" gives 12.
  T value{};
  std::from_chars(text, text + std::char_traits<char>::length(text), value);
  return value;
}

}  // namespace

std::int64_t PgResult::affected() const {
  const char* tuples = pq().PQcmdTuples(result_.get());
  // libpq gives an empty string for a command that counts no rows, such as CREATE TABLE; an UPDATE
  // of three rows gives "3".
  if (tuples == nullptr || *tuples == '\0') return 0;
  return parse_integer<std::int64_t>(tuples);
}

std::string PgResult::text(int row, int column) const {
  // A SQL null has an empty value in libpq and so reads as "" here; `opt_text` tells the two
  // apart.
  return std::string(pq().PQgetvalue(result_.get(), row, column),
                     static_cast<std::size_t>(pq().PQgetlength(result_.get(), row, column)));
}

std::int64_t PgResult::int64(int row, int column) const {
  return parse_integer<std::int64_t>(pq().PQgetvalue(result_.get(), row, column));
}

std::int32_t PgResult::int32(int row, int column) const {
  return parse_integer<std::int32_t>(pq().PQgetvalue(result_.get(), row, column));
}

double PgResult::real(int row, int column) const {
  return std::strtod(pq().PQgetvalue(result_.get(), row, column), nullptr);
}

bool PgResult::flag(int row, int column) const {
  const char* v = pq().PQgetvalue(result_.get(), row, column);
  // A boolean column arrives as "t" or "f". Anything else is read as an integer, so "2" is true,
  // while "0" and a null (empty text) are false.
  if (v[0] == 't') return true;
  if (v[0] == 'f') return false;
  return parse_integer<std::int64_t>(v) != 0;
}

Bytes PgResult::bytea(int row, int column) const {
  std::size_t length = 0;
  // libpq decodes into a buffer it allocates itself, which is copied and then given back through
  // `PQfreemem`. The text "\x0aff" becomes the two bytes 0a and ff.
  unsigned char* raw =
      pq().PQunescapeBytea(reinterpret_cast<const unsigned char*>(pq().PQgetvalue(result_.get(), row, column)), &length);
  if (raw == nullptr) return {};
  Bytes out(raw, raw + length);
  pq().PQfreemem(raw);
  return out;
}

std::optional<std::int64_t> PgResult::opt_int64(int r, int c) const {
  // The null test has to come first, since `int64` would turn a null into a plain 0.
  if (is_null(r, c)) return std::nullopt;
  return int64(r, c);
}
std::optional<std::int32_t> PgResult::opt_int32(int r, int c) const {
  if (is_null(r, c)) return std::nullopt;
  return int32(r, c);
}
std::optional<double> PgResult::opt_real(int r, int c) const {
  if (is_null(r, c)) return std::nullopt;
  return real(r, c);
}
std::optional<std::string> PgResult::opt_text(int r, int c) const {
  if (is_null(r, c)) return std::nullopt;
  return text(r, c);
}
std::optional<Bytes> PgResult::opt_bytea(int r, int c) const {
  if (is_null(r, c)) return std::nullopt;
  return bytea(r, c);
}

Connection::Connection(PGconn* conn)
    : owner_(getpid()), socket_inode_(socket_inode(pq().PQsocket(conn))), conn_(conn) {}

Connection::~Connection() {
  // A moved-from connection holds nothing. In the process that opened the session, `conn_`'s
  // deleter runs after this body and closes it with `PQfinish`.
  if (conn_ == nullptr || getpid() == owner_) return;
  // Inherited: the libpq state is left as it is, never to be used again.
  // The descriptor is closed only while its number still names the socket:
  // a child may have closed it and opened another file under the number.
  const int socket = pq().PQsocket(conn_.get());
  if (socket_inode_ != 0 && socket_inode(socket) == socket_inode_) ::close(socket);
  // Without the release, `conn_`'s deleter would still call `PQfinish` in the child.
  static_cast<void>(conn_.release());
}

Result<Connection> Connection::connect(const std::string& url) {
  DROVEK_TRY(load_libpq());
  const ConnectParameters parameters = connect_parameters(url);
  // The final 1 lets libpq expand the URL passed as `dbname`. Null comes back only when memory
  // runs out; other failures give an object with a bad status.
  PGconn* conn = pq().PQconnectdbParams(parameters.keywords.data(), parameters.values.data(), 1);
  if (conn == nullptr) return CoreError::storage("out of memory allocating a PostgreSQL connection");
  // Owned before the status is checked, so a failed connect is freed on return too; the message is
  // copied out first.
  Connection connection(conn);
  if (pq().PQstatus(conn) != CONNECTION_OK) {
    std::string message = pq().PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return CoreError::storage(fmt::format("error connecting to PostgreSQL: {}", message)).unreachable();
  }
  // Without a processor of its own, libpq prints notices to stderr.
  pq().PQsetNoticeProcessor(conn, log_notice, nullptr);
  return connection;
}

// Only reads `result`, which stays the caller's to clear.
CoreError Connection::error_of(PGresult* result) {
  std::string message = result != nullptr ? pq().PQresultErrorMessage(result) : pq().PQerrorMessage(conn_.get());
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // libpq leaves its message empty for a failure it did not see coming (a
  // result missing from a reply); a caller is always told what failed.
  if (message.empty()) {
    message = healthy() ? "the PostgreSQL server's reply ended before its last result"
                        : "the connection to the PostgreSQL server was lost";
  }
  const char* state = result != nullptr ? pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // `is_unique_violation` and `is_unsendable_row` search for exactly this suffix, so its wording
  // must change together with theirs.
  if (state != nullptr) message = fmt::format("{} (SQLSTATE {})", message, state);
  if (state != nullptr && std::string_view(state) == "25006") read_only_ = true;
  CoreError error = CoreError::storage(std::move(message));
  if (session_lost(state)) return std::move(error).unreachable();
  return error;
}

bool Connection::session_lost(const char* state) const {
  if (!healthy()) return true;
  if (state == nullptr) return false;
  // Class 57 is not matched as a whole: 57014, a cancelled query, leaves the session usable.
  const std::string_view code(state);
  // Class 08 is a connection exception; 57P01 to 57P03 an administrator's
  // termination, a server shutting down or one not yet accepting sessions.
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

Result<std::int64_t> Connection::execute(const SqlStatement& statement) {
  DROVEK_TRY_ASSIGN(auto result, query(statement));
  return result.affected();
}

Status Connection::scan(const SqlStatement& statement, const std::function<bool(const sql::Row&)>& on_row) {
  DROVEK_TRY_ASSIGN(const PgResult result, query(statement));
  for (int row = 0; row < result.rows(); ++row) {
    if (!on_row(ResultRow(result, row))) break;
  }
  return {};
}

bool Connection::in_transaction() const {
  // A session given up for silent has nothing more to roll back from here:
  // the server ends its transaction when it ends the session.
  if (lost_) return false;
  // While BEGIN is held back the server still reports idle, so the flag has to answer for it. A
  // failed transaction is not idle either and counts as open until it is rolled back.
  return begin_pending_ || pq().PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

std::optional<std::string> Connection::change_channel() const {
  if (change_channel_.empty()) return std::nullopt;
  return change_channel_;
}

bool Connection::is_unique_violation(const CoreError& error) const {
  return error.kind() == ErrorKind::Storage && error.detail().find("(SQLSTATE 23505)") != std::string::npos;
}

bool Connection::is_unsendable_row(const CoreError& error) const {
  // A lost session is ruled out first, as its failure says nothing about the row. Matching only
  // the end of the text keeps a code quoted earlier in the server's message from counting.
  if (error.kind() != ErrorKind::Storage || error.store_unreachable()) return false;
  const std::string& detail = error.detail();
  return detail.ends_with("(SQLSTATE 54000)") || detail.ends_with("(SQLSTATE XX000)") ||
         detail.ends_with("(SQLSTATE XX001)");
}

}  // namespace drovek::postgres
