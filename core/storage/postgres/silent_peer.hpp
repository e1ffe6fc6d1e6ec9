#pragma once
// How a PostgreSQL connection notices, in bounded time, a server that has
// stopped answering: a host gone or cut off without a reset, a failover to
// another address, a network that drops packets, a proxy between that has
// stopped forwarding. Without a bound a call waits for the operating
// system's limits, minutes to hours.
//
// Connecting is bounded by `connect_timeout`. A peer that no longer
// acknowledges what is sent, or is sent while idle, is noticed by the
// kernel within about the liveness window (TCP keep-alives, tcp_user_timeout)
// and the connection fails. Neither sees a peer that acknowledges at the TCP
// level but never replies: a proxy that has stopped forwarding, a server
// process that is frozen. So a call that has waited `kQuietBeforeAsking`
// for its reply asks whether the server still answers at all, over a new
// connection to the same address that only opens a TLS negotiation (one
// byte comes back before any authentication, and the server logs nothing
// when the connection closes). A server that answers is at work on the
// call, which waits on and asks again later: a statement that runs long (a
// migration, a big purge) is never cut. One that does not answer within
// `kAnswerWithin` leaves the connection lost: the call fails with the store
// unreachable, as for a connection the server closed.
#include <chrono>
#include <optional>
#include <span>

#include "core/storage/worker_registration.hpp"

namespace drovek::postgres {

inline constexpr std::chrono::seconds kQuietBeforeAsking{10};
inline constexpr std::chrono::seconds kAnswerWithin{10};
static_assert(kQuietBeforeAsking + kAnswerWithin < std::chrono::milliseconds(kWorkerLivenessMs),
              "a silent server is noticed within the liveness window");

// The timing above, for one connection awaiting its server: when it asks
// whether the server still answers, and when a question it asked without
// waiting for the answer has gone unanswered for too long.
class QuietThenAsk {
 public:
  using Clock = std::chrono::steady_clock;

  explicit QuietThenAsk(Clock::time_point now) : heard_at_(now) {}

  // Something came from the server.
  void heard(Clock::time_point now) { heard_at_ = now; }
  // A sign of life was asked for, and later given in full.
  void asked(Clock::time_point now) { asked_at_ = now; }
  void answered() { asked_at_.reset(); }
  bool asking() const { return asked_at_.has_value(); }

  bool time_to_ask(Clock::time_point now) const { return !asked_at_ && now >= heard_at_ + kQuietBeforeAsking; }
  bool unanswered(Clock::time_point now) const { return asked_at_ && now >= *asked_at_ + kAnswerWithin; }
  // When one of the two above turns true, unless the server is heard first.
  Clock::time_point next_step() const {
    return asked_at_ ? *asked_at_ + kAnswerWithin : heard_at_ + kQuietBeforeAsking;
  }

 private:
  Clock::time_point heard_at_;
  std::optional<Clock::time_point> asked_at_;
};

// A libpq connection setting.
struct LibpqSetting {
  const char* keyword;
  const char* value;
};
// The settings that bound connecting and notice a peer gone (above), each
// of which a connect adds where the user gave none (connect_parameters.hpp).
std::span<const LibpqSetting> silent_peer_bounds();

// Whether the server at the other end of `socket` answers a new connection
// within `within` (see the top of this file).
bool server_answers(int socket, std::chrono::milliseconds within);

}  // namespace drovek::postgres
