#include "core/storage/postgres/silent_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/storage/postgres/poll_until.hpp"

namespace drovek::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// A peer that acknowledges nothing for this long is taken for gone: idle, it
// is probed after kKeepAliveIdle, then every kKeepAliveInterval, and given
// up after kKeepAliveProbes unanswered probes; with data out, after
// kUnacknowledgedFor.
constexpr const char* kKeepAliveIdle = "10";
constexpr const char* kKeepAliveInterval = "5";
constexpr const char* kKeepAliveProbes = "3";
constexpr const char* kUnacknowledgedFor = "25000";  // ms
static_assert(10 + 5 * 3 < kWorkerLivenessMs / 1000);
// Seconds to connect: as long as the Redis side allows.
constexpr const char* kConnectWithin = "10";
// As libpq takes them.
constexpr std::array<LibpqSetting, 6> kBounds{{{"connect_timeout", kConnectWithin},
                                               {"keepalives", "1"},
                                               {"keepalives_idle", kKeepAliveIdle},
                                               {"keepalives_interval", kKeepAliveInterval},
                                               {"keepalives_count", kKeepAliveProbes},
                                               {"tcp_user_timeout", kUnacknowledgedFor}}};

// The request that opens a TLS negotiation: its length, then its code.
constexpr std::uint32_t kTlsRequestCode = 80877103;

bool asked_and_answered(int probe, const sockaddr_storage& address, socklen_t length, Clock::time_point deadline) {
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
    return false;
  }
  if (poll_until(probe, POLLOUT, deadline) != Polled::Ready) return false;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(probe, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return false;
  const std::uint32_t request[2] = {htonl(8), htonl(kTlsRequestCode)};
  if (::send(probe, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  if (poll_until(probe, POLLIN, deadline) != Polled::Ready) return false;
  char answer = 0;
  return ::recv(probe, &answer, 1, 0) == 1;
}

}  // namespace

std::span<const LibpqSetting> silent_peer_bounds() { return kBounds; }

bool server_answers(int socket, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered = asked_and_answered(probe, address, length, deadline);
  ::close(probe);
  return answered;
}

}  // namespace drovek::postgres
