// How statements reach the server. Each session prepares a statement once
// and runs it by name after that, so the server parses and plans it once.
// BEGIN and the statements whose outcome nobody reads wait, and go out in
// one pipeline with the next statement or the COMMIT: a short transaction
// costs a round trip or two instead of one per statement.
#include <fmt/format.h>

#include <poll.h>

#include <optional>

#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/params.hpp"
#include "core/storage/postgres/poll_until.hpp"
#include "core/storage/postgres/silent_peer.hpp"

namespace drovek::postgres {

namespace {

// A session keeps at most this many prepared statements; past it they are
// all dropped and prepared again as they come (statements with long IN
// lists of varying length would otherwise grow the server's memory).
constexpr std::size_t kMostPrepared = 256;

// A prepared statement is known by its text and its bind types.
std::string statement_key(const SqlStatement& statement, const Params& params) {
  std::string key = statement.text;
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(params.types.data()), params.types.size() * sizeof(Oid));
  return key;
}

bool succeeded(PGresult* result) {
  if (result == nullptr) return false;
  const ExecStatusType status = pq().PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

bool Connection::alive() {
  PGconn* conn = conn_.get();
  // Nothing is expected from the server between statements; what arrives is
  // read, and an end of the session leaves the connection bad.
  for (int round = 0; round < 4 && healthy(); ++round) {
    pollfd ready{pq().PQsocket(conn), POLLIN, 0};
    if (ready.fd < 0 || ::poll(&ready, 1, 0) <= 0) break;
    if (pq().PQconsumeInput(conn) == 0) break;
    static_cast<void>(pq().PQisBusy(conn));
  }
  return healthy();
}

Result<PGresult*> Connection::next_result() {
  PGconn* conn = conn_.get();
  // Read only once a result is awaited: most are in by then.
  std::optional<QuietThenAsk> quiet;
  // Until a result is complete; a connection that fails meanwhile has its
  // failure read by PQgetResult.
  while (pq().PQisBusy(conn) && pq().PQstatus(conn) == CONNECTION_OK) {
    if (!quiet) quiet.emplace(QuietThenAsk::Clock::now());
    const Polled polled = poll_until(pq().PQsocket(conn), POLLIN, quiet->next_step());
    if (polled == Polled::Failed) break;
    if (polled == Polled::Ready) {
      if (pq().PQconsumeInput(conn) == 0) break;
      quiet->heard(QuietThenAsk::Clock::now());
      continue;
    }
    // Quiet for long enough: whether the server is there at all is asked
    // over a connection of its own, and waited for here.
    if (!server_answers(pq().PQsocket(conn), kAnswerWithin)) {
      lost_ = CoreError::storage(fmt::format(
                                     "no reply from the PostgreSQL server for {} s, and the server did not answer "
                                     "a new connection within {} s: the connection is taken for lost",
                                     kQuietBeforeAsking.count(), kAnswerWithin.count()))
                  .unreachable();
      return *lost_;
    }
    // The server is there, at work on the statement: it may take its time.
    quiet->heard(QuietThenAsk::Clock::now());
  }
  return pq().PQgetResult(conn);
}

Status Connection::drain_results() {
  std::optional<CoreError> failed;
  while (true) {
    DROVEK_TRY_ASSIGN(PGresult * result, next_result());
    if (result == nullptr) break;
    const ExecStatusType status = pq().PQresultStatus(result);
    if (!failed && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
      failed = error_of(result);
    }
    pq().PQclear(result);
  }
  if (failed) return std::move(*failed);
  return {};
}

Status Connection::exec(std::string_view sql) {
  if (lost_) return *lost_;
  if (!first_.empty() || begin_pending_ || !deferred_.empty()) {
    DROVEK_TRY_ASSIGN(PGresult * none, run_pipeline(nullptr, nullptr));
    static_cast<void>(none);
  }
  const std::string text(sql);
  if (pq().PQsendQuery(conn_.get(), text.c_str()) != 1) return error_of(nullptr);
  return drain_results();
}

Status Connection::control(std::string_view sql) {
  if (sql == "BEGIN") {
    begin_pending_ = true;
    return {};
  }
  if (sql == "ROLLBACK") {
    deferred_.clear();
    if (begin_pending_) {
      begin_pending_ = false;  // nothing reached the server
      return {};
    }
    return exec(sql);
  }
  if (begin_pending_ && deferred_.empty()) {
    begin_pending_ = false;  // a COMMIT of nothing
    return {};
  }
  if (deferred_.empty()) return exec(sql);
  const std::string command(sql);
  DROVEK_TRY_ASSIGN(PGresult * none, run_pipeline(nullptr, command.c_str()));
  static_cast<void>(none);
  return {};
}

Status Connection::execute_deferred(SqlStatement statement) {
  if (!in_transaction()) {
    DROVEK_TRY_ASSIGN(std::int64_t changed, execute(statement));
    static_cast<void>(changed);
    return {};
  }
  deferred_.push_back(std::move(statement));
  return {};
}

Result<PgResult> Connection::query(const SqlStatement& statement) {
  if (lost_) return *lost_;
  PGresult* raw = nullptr;
  if (first_.empty() && !begin_pending_ && deferred_.empty()) {
    const Params params(statement.binds);
    const auto found = prepared_.find(statement_key(statement, params));
    if (found != prepared_.end()) {
      if (pq().PQsendQueryPrepared(conn_.get(), found->second.c_str(), static_cast<int>(statement.binds.size()),
                                   params.values.data(), params.lengths.data(), params.formats.data(), 0) != 1) {
        return error_of(nullptr);
      }
      DROVEK_TRY_ASSIGN(raw, next_result());
      if (!succeeded(raw)) {
        CoreError error = error_of(raw);
        pq().PQclear(raw);
        // The rest of the reply is read, so that the session is ready for
        // the next statement.
        static_cast<void>(drain_results());
        return error;
      }
      PgResult rows(raw);
      DROVEK_TRY(drain_results());
      return rows;
    }
  }
  DROVEK_TRY_ASSIGN(raw, run_pipeline(&statement, nullptr));
  return PgResult(raw);
}

Result<PGresult*> Connection::run_pipeline(const SqlStatement* statement, const char* command) {
  if (lost_) return *lost_;
  PGconn* conn = conn_.get();
  const std::vector<SqlStatement> held = std::move(deferred_);
  deferred_.clear();
  std::vector<const SqlStatement*> statements;
  statements.reserve(held.size() + 1);
  for (const SqlStatement& each : held) statements.push_back(&each);
  if (statement != nullptr) statements.push_back(statement);
  const bool begin = begin_pending_;
  begin_pending_ = false;
  // Outside a transaction block the statements are a transaction of their
  // own that commits at the sync: rows already read say nothing of whether
  // it did.
  const PGTransactionStatusType before = pq().PQtransactionStatus(conn);
  const bool commits_at_sync =
      !begin && command == nullptr && before != PQTRANS_INTRANS && before != PQTRANS_INERROR;

  // What each result in the pipeline answers, in the order sent.
  struct Expected {
    enum class Kind { Control, Parse, Run } kind;
    std::string key;   // Parse: the statement's key
    std::string name;  // Parse: the name it is prepared as
  };
  std::vector<Expected> expected;
  std::vector<Params> params;
  params.reserve(statements.size());
  std::vector<std::string> keys;
  std::size_t unprepared = 0;
  for (const SqlStatement* each : statements) {
    params.emplace_back(each->binds);
    keys.push_back(statement_key(*each, params.back()));
    if (!prepared_.contains(keys.back())) ++unprepared;
  }
  const bool deallocate = unprepared > 0 && prepared_.size() + unprepared > kMostPrepared;
  if (deallocate) prepared_.clear();

  const std::string first = std::move(first_);
  first_.clear();

  if (pq().PQenterPipelineMode(conn) != 1) return error_of(nullptr);
  bool sent = true;
  const auto send_control = [&](const char* text) {
    sent = sent && pq().PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    expected.push_back({Expected::Kind::Control, {}, {}});
  };
  if (!first.empty()) send_control(first.c_str());
  if (begin) send_control("BEGIN");
  if (deallocate) send_control("DEALLOCATE ALL");
  // Names chosen in this pipeline, so a statement sent twice is parsed once.
  std::unordered_map<std::string, std::string> parsing;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    const int n = static_cast<int>(statements[i]->binds.size());
    std::string name;
    if (auto known = prepared_.find(keys[i]); known != prepared_.end()) {
      name = known->second;
    } else if (auto pending = parsing.find(keys[i]); pending != parsing.end()) {
      name = pending->second;
    } else {
      name = fmt::format("drovek_{}", ++prepared_count_);
      sent = pq().PQsendPrepare(conn, name.c_str(), statements[i]->text.c_str(), n, params[i].types.data()) == 1;
      expected.push_back({Expected::Kind::Parse, keys[i], name});
      parsing.emplace(keys[i], name);
    }
    sent = sent && pq().PQsendQueryPrepared(conn, name.c_str(), n, params[i].values.data(), params[i].lengths.data(),
                                            params[i].formats.data(), 0) == 1;
    expected.push_back({Expected::Kind::Run, {}, {}});
  }
  if (command != nullptr) send_control(command);
  sent = sent && pq().PQpipelineSync(conn) == 1;
  if (!sent) {
    CoreError error = error_of(nullptr);
    // Only a broken connection fails to send; the pool drops it.
    pq().PQexitPipelineMode(conn);
    return error;
  }

  // Every query answers with its result and a null; the ones after a
  // failure answer "aborted". The sync's own result closes the pipeline.
  std::optional<CoreError> failed;
  PGresult* rows = nullptr;
  // A server gone silent ends it all: the connection is lost, and what was
  // read is dropped with it.
  const auto drop = [&](CoreError error) {
    if (rows != nullptr) pq().PQclear(rows);
    return error;
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto next = next_result();
    if (!next.ok()) return drop(std::move(next).error());
    PGresult* result = *next;
    if (result == nullptr) {
      if (!failed) failed = error_of(nullptr);
      break;
    }
    const ExecStatusType status = pq().PQresultStatus(result);
    const bool last_run = statement != nullptr && command == nullptr && i + 1 == expected.size();
    if (succeeded(result)) {
      if (expected[i].kind == Expected::Kind::Parse) prepared_.emplace(expected[i].key, expected[i].name);
    } else if (status != PGRES_PIPELINE_ABORTED && !failed) {
      failed = error_of(result);
    }
    if (last_run && succeeded(result)) {
      rows = result;
    } else {
      pq().PQclear(result);
    }
    while (true) {
      auto extra = next_result();
      if (!extra.ok()) return drop(std::move(extra).error());
      if (*extra == nullptr) break;
      pq().PQclear(*extra);
    }
  }
  bool synced = false;
  while (true) {
    auto next = next_result();
    if (!next.ok()) return drop(std::move(next).error());
    PGresult* result = *next;
    if (result == nullptr) break;
    const ExecStatusType status = pq().PQresultStatus(result);
    synced = status == PGRES_PIPELINE_SYNC;
    // A session ended after the rows and before the commit: the rows were
    // never committed.
    if (!synced && !failed && commits_at_sync && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      failed = error_of(result);
    }
    pq().PQclear(result);
    if (synced) break;
  }
  if (!synced && !failed && commits_at_sync) failed = error_of(nullptr);
  pq().PQexitPipelineMode(conn);
  if (failed) {
    if (rows != nullptr) pq().PQclear(rows);
    return std::move(*failed);
  }
  return rows;
}

}  // namespace drovek::postgres
