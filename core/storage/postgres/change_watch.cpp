#include "core/storage/postgres/change_watch.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/pool.hpp"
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
    return {};
  }

  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    if (!connection_ || !connection_->healthy()) {
      // Whatever was announced while nobody listened is unknown, so a
      // session that listens again counts as a change.
      DROVEK_TRY(listen());
      return true;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!heard()) {
      // Once the time is up, the socket is still looked at without waiting.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{pq().PQsocket(connection_->raw()), POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (polled < 0) return errno == EINTR ? Result<bool>(false) : CoreError::storage("change watch: poll failed");
      if (polled == 0) return false;
      // A session the server ended sends its last words (read here like
      // any other message), then an end of input, which leaves the
      // connection bad.
      if (pq().PQconsumeInput(connection_->raw()) == 0 || !connection_->healthy()) {
        DROVEK_TRY(listen());
        return true;
      }
    }
    return true;
  }

 private:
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
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> postgres_watch_changes(const PostgresBackend& backend) {
  auto watch = std::make_unique<ListenWatch>(backend.pool->url(), backend.pool->change_channel());
  DROVEK_TRY(watch->listen());
  return std::unique_ptr<ChangeWatch>(std::move(watch));
}

}  // namespace drovek
