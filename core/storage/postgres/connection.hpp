#pragma once
// A thin owner of one libpq connection and of query results.
// Not thread-safe: one thread uses a connection at a time (the pool sees to it).
//
// Every connection bounds its connecting and notices a silent server
// (silent_peer.hpp). One that a forked child inherited is never closed
// through the protocol there: its session is the parent's, and the
// Terminate message of a close would end it. The child closes only its own
// descriptor of the socket, while the number still names it.
#include <sys/types.h>

#include "core/storage/postgres/libpq.hpp"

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

namespace drovek::postgres {

// The rows of one statement, read in text form (bytea decoded from hex).
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result) {}

  int rows() const { return pq().PQntuples(result_.get()); }
  int columns() const { return pq().PQnfields(result_.get()); }
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;

  bool is_null(int row, int column) const { return pq().PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const;
  std::int64_t int64(int row, int column) const;
  std::int32_t int32(int row, int column) const;
  double real(int row, int column) const;
  bool flag(int row, int column) const;  // bool column ("t"), or a non-zero integer
  Bytes bytea(int row, int column) const;
  std::optional<std::int64_t> opt_int64(int row, int column) const;
  std::optional<std::int32_t> opt_int32(int row, int column) const;
  std::optional<double> opt_real(int row, int column) const;
  std::optional<std::string> opt_text(int row, int column) const;
  std::optional<Bytes> opt_bytea(int row, int column) const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { pq().PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

class Connection final : public sql::Connection {
 public:
  // Connects with a libpq URL or key/value string, within the bounds of
  // silent_peer.hpp where the user gave none of their own
  // (connect_parameters.hpp). A failure is marked store_unreachable: the
  // server may be down or restarting.
  static Result<Connection> connect(const std::string& url);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection() override;

  SqlDialect dialect() const override { return SqlDialect::Postgres; }
  // Runs statements without binds (schema text, SET).
  Status exec(std::string_view sql) override;
  // Runs one statement with its binds and returns its rows.
  Result<PgResult> query(const SqlStatement& statement);
  using sql::Connection::query;
  // Runs one statement and returns the number of rows it changed.
  Result<std::int64_t> execute(const SqlStatement& statement) override;
  // The server sends every row at once; the walk reads them until told to
  // stop.
  Status scan(const SqlStatement& statement, const std::function<bool(const sql::Row&)>& on_row) override;

  // Every kind is a plain BEGIN at the server's isolation: what a kind asks
  // beyond it (the rows a claim or a lock takes) the statements lock
  // themselves.
  std::string_view begin_statement(sql::TxKind) const override { return "BEGIN"; }
  // BEGIN is held back and sent in one round trip with the transaction's
  // first statement; a transaction that ran nothing costs no round trip.
  Status control(std::string_view sql) override;
  // Held back inside a transaction and sent with the next statement or the
  // COMMIT, in one round trip.
  Status execute_deferred(SqlStatement statement) override;
  bool in_transaction() const override;
  // SQLSTATE 23505, as the error text carries it.
  bool is_unique_violation(const CoreError& error) const override;
  // SQLSTATE 54000 (a limit passed: a row past 1 GB as sent), XX000 (an
  // allocation past 1 GB: a value whose text is that long) or XX001
  // (damaged data).
  bool is_unsendable_row(const CoreError& error) const override;
  // The schema's channel (postgres/change_channel.hpp), given by the pool
  // that opened the connection.
  std::optional<std::string> change_channel() const override;
  void set_change_channel(std::string channel) { change_channel_ = std::move(channel); }

  // False once the server has closed the session, or stayed silent past
  // the bound of silent_peer.hpp.
  bool healthy() const { return !lost_ && pq().PQstatus(conn_.get()) == CONNECTION_OK; }
  // Whether the connection may serve another caller: it is healthy, and the
  // server has not refused a write because the session is read-only. A
  // session opened on a standby or on a primary since demoted stays
  // read-only whatever that server becomes, while a new one goes where the
  // URL leads now (a writable host among several, with
  // target_session_attrs=read-write), so the pool replaces it.
  bool reusable() const { return healthy() && !read_only_; }
  // Whether the connection is still open, seen without a round trip: a
  // session the server ended (an administrator, a restart, an idle limit)
  // has sent its last words and closed while the connection sat idle.
  bool alive();
  // A setting sent ahead of the next statement, in the same round trip.
  void send_first(std::string command) { first_ = std::move(command); }
  PGconn* raw() const { return conn_.get(); }

 private:
  struct Finish {
    void operator()(PGconn* c) const { pq().PQfinish(c); }
  };
  explicit Connection(PGconn* conn);
  // The failure of the last call, marked store_unreachable when the session
  // is lost (see `session_lost`). A refusal for a read-only session
  // (SQLSTATE 25006) leaves the connection not reusable.
  CoreError error_of(PGresult* result);
  // Whether a failure with SQLSTATE `state` (null when it has none) says the
  // session could not go on: the connection is gone, or the server ended it
  // or is stopping. The same statement may well succeed on a new session.
  bool session_lost(const char* state) const;
  // Sends what is held back (a setting, BEGIN, deferred statements), then `statement`
  // or `command` when given, in one pipeline, preparing the statements this
  // session has not prepared yet. Returns the statement's rows (null without
  // one), or the first error.
  Result<PGresult*> run_pipeline(const SqlStatement* statement, const char* command);
  // The next result of what was sent (null once a query's results are
  // through), waiting for it within the bounds of silent_peer.hpp; a
  // server that stays silent leaves the connection lost.
  Result<PGresult*> next_result();
  // The first error among the results of what was sent, read to the end.
  Status drain_results();

  // The process that opened the connection, and its socket.
  pid_t owner_;
  ino_t socket_inode_;
  // Why the connection was given up for silent: every later call fails so.
  std::optional<CoreError> lost_;
  // The server refused a write: the session is read-only.
  bool read_only_ = false;
  std::unique_ptr<PGconn, Finish> conn_;
  std::string first_;
  bool begin_pending_ = false;
  std::vector<SqlStatement> deferred_;
  // Statements this session has prepared, by text and bind types: the
  // server parses and plans each once instead of at every run.
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t prepared_count_ = 0;
  std::string change_channel_;
};

}  // namespace drovek::postgres
