#include "core/storage/postgres/change_watch.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/poll_until.hpp"
#include "core/storage/postgres/pool.hpp"
#include "core/storage/postgres/silent_peer.hpp"
#include "core/storage/schema/statement_writer.hpp"

namespace drovek {

namespace {

using postgres::pq;

class ListenWatch final : public ChangeWatch {
 public:
  ListenWatch(std::string url, const std::string& channel)
      : url_(std::move(url)),
        // The session is named after its channel, so that an operator (or a
        // test) tells the listening session of each schema from the pool's.
        // The channel holds letters, digits and underscores only, so it
        // needs no escaping inside the literal.
        listen_(fmt::format("SET application_name TO '{}'; LISTEN {}", channel,
                            schema::quote_identifier(SqlDialect::Postgres, channel))) {}

  Status listen() {
    connection_.reset();
    DROVEK_TRY_ASSIGN(postgres::Connection connection, postgres::Connection::connect(url_));
    DROVEK_TRY(connection.exec(listen_));
    connection_.emplace(std::move(connection));
    quiet_.emplace(Clock::now());
    return {};
  }

  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    if (!connection_ || !connection_->healthy()) {
      // Whatever was announced while nobody listened is unknown, so a
      // session that listens again counts as a change.
      DROVEK_TRY(listen());
      return true;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!heard()) {
      // A session that hears nothing for a while is asked for a sign of
      // life (an empty query); one that gives none in time is taken for
      // lost, as a server that acknowledges but never answers (a proxy that
      // stopped forwarding) would otherwise leave it deaf for good.
      const auto now = Clock::now();
      if (quiet_->unanswered(now)) {
        DROVEK_TRY(listen());
        return true;
      }
      if (quiet_->time_to_ask(now)) {
        if (pq().PQsendQuery(connection_->raw(), "") != 1) {
          DROVEK_TRY(listen());
          return true;
        }
        quiet_->asked(now);
      }
      // A wait of no time still looks at the socket once.
      const Clock::time_point until = std::min(deadline, quiet_->next_step());
      const postgres::Polled polled = postgres::poll_until(pq().PQsocket(connection_->raw()), POLLIN, until);
      if (polled == postgres::Polled::Failed) return CoreError::storage("change watch: poll failed");
      if (polled == postgres::Polled::TimedOut) {
        if (until == deadline) return false;
        continue;
      }
      // A session the server ended sends its last words (read here like
      // any other message), then an end of input, which leaves the
      // connection bad.
      if (pq().PQconsumeInput(connection_->raw()) == 0 || !connection_->healthy()) {
        DROVEK_TRY(listen());
        return true;
      }
      quiet_->heard(Clock::now());
      take_answers();
    }
    return true;
  }

 private:
  using Clock = postgres::QuietThenAsk::Clock;

  // Reads what answered the sign of life asked for, once it is all in.
  void take_answers() {
    PGconn* conn = connection_->raw();
    while (quiet_->asking() && pq().PQisBusy(conn) == 0) {
      PGresult* result = pq().PQgetResult(conn);
      if (result == nullptr) {
        quiet_->answered();
        break;
      }
      pq().PQclear(result);
    }
  }

  // Takes every notification read so far; a commit of many writes sends one.
  bool heard() {
    bool any = false;
    while (PGnotify* notice = pq().PQnotifies(connection_->raw())) {
      pq().PQfreemem(notice);
      any = true;
    }
    return any;
  }

  std::string url_;
  std::string listen_;
  std::optional<postgres::Connection> connection_;
  // When the session was last heard from, and whether it was asked for a
  // sign of life not yet given; set whenever the session is.
  std::optional<postgres::QuietThenAsk> quiet_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> postgres_watch_changes(const PostgresBackend& backend) {
  auto watch = std::make_unique<ListenWatch>(backend.pool->url(), backend.pool->change_channel());
  DROVEK_TRY(watch->listen());
  return std::unique_ptr<ChangeWatch>(std::move(watch));
}

}  // namespace drovek
