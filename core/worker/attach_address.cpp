/*
 * Turns the text of an attach address into a connected socket and splits that into a reader, a
 * writer and controls. parse_attach_address looks only at the shape; connect_attach_address then
 * takes the unix or the TCP route, and both yield a SchedulerTransport that owns the descriptor.
 * split() passes that descriptor on to the writer, so peer_label, which queries it, has to be
 * called earlier. Failures come back as IoError values.
 */
#include "core/worker/attach_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/json/utf8.hpp"

namespace drovek::worker {

namespace {

using protocol::IoError;
using protocol::IoErrorKind;

// Bad input takes the same IoError form as a failed system call, with EINVAL as its number, so
// callers handle a single error type.
IoError invalid_input(std::string text) { return IoError{IoErrorKind::Os, EINVAL, std::move(text)}; }

// Unicode's White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> kWhitespace = {
    " ",        "\t",           "\n",           "\v",           "\f",           "\r",           "\xc2\x85",
    "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// Compares whole UTF-8 sequences at both ends and repeats until a pass over the table removes
// nothing, since taking one character off can expose another that stands earlier in the table.
// With "\n a", the first pass removes the newline, the second the space, and the third finds
// nothing. The result is a view into the caller's text.
std::string_view trim(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhitespace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Without a duration the timeval stays zero, which clears the limit. 1500 ms becomes tv_sec 1 and
// tv_usec 500000, while 0 ms is raised to 1 ms and becomes tv_usec 1000.
protocol::IoStatus set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
  timeval value{};
  if (timeout) {
    // Zero would mean no time-out to the kernel.
    const auto ms = std::max<std::int64_t>(timeout->count(), 1);
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return IoError::from_errno(errno);
  return {};
}

// Writes with MSG_NOSIGNAL: a scheduler that went away is a failed write,
// not a SIGPIPE for the whole process.
class SocketSink final : public protocol::ByteSink {
 public:
  // Takes over `fd`: the destructor closes it, which is why copying is deleted.
  explicit SocketSink(int fd) : fd_(fd) {}
  SocketSink(const SocketSink&) = delete;
  SocketSink& operator=(const SocketSink&) = delete;
  ~SocketSink() override { ::close(fd_); }

  // May take fewer bytes than it was given, so the caller has to go on from the returned count.
  // Only an interrupted call is repeated; a send time-out that passes comes back as an error like
  // any other.
  protocol::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return IoError::from_errno(errno);
    }
  }

 private:
  int fd_;
};

Expected<SchedulerTransport, IoError> connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is read as a C string, so an interior null would cut the path short and name a
  // different socket.
  if (path.find('\0') != std::string::npos) return invalid_input("paths must not contain interior null bytes");
  // The comparison keeps one byte for the terminating null, which the zeroed structure already
  // supplies. Where sun_path has 108 bytes, the longest path accepted is 107.
  if (path.size() >= sizeof address.sun_path) {
    return invalid_input(fmt::format("path must be shorter than {} bytes", sizeof address.sun_path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoError::from_errno(errno);
  // From here on the transport owns the descriptor, so the error return below closes it too.
  SchedulerTransport transport(fd, AttachAddress::Kind::Unix);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return IoError::from_errno(errno);
  return transport;
}

// One address with a time-out: a non-blocking connect, waited for with
// poll, then back to blocking.
Expected<int, IoError> connect_one(const addrinfo& candidate, std::chrono::milliseconds timeout) {
  const int fd = ::socket(candidate.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, candidate.ai_protocol);
  if (fd < 0) return IoError::from_errno(errno);
  // The error number is passed by value, so errno is read before close() has a chance to change
  // it.
  auto fail = [fd](int error) {
    ::close(fd);
    return IoError::from_errno(error);
  };
  if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd waiting{fd, POLLOUT, 0};
    // The deadline is fixed once, so signals cannot stretch the wait: with a time-out of 10000 ms
    // and an interruption after 4000, the next poll gets about 6000.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ETIMEDOUT);
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready > 0) break;
      if (ready == 0) return fail(ETIMEDOUT);
      if (errno != EINTR) return fail(errno);
    }
    // A socket also becomes writable when its connect has failed; SO_ERROR tells the two outcomes
    // apart.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(errno);
    if (error != 0) return fail(error);
  }
  // The receive and send time-outs set later through SocketControls only take effect on a blocking
  // socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  const int on = 1;
  // Turns off Nagle's algorithm, so a small frame is not held back to be joined with later data.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail(errno);
  return fd;
}

Expected<SchedulerTransport, IoError> connect_tcp(const std::string& text, std::chrono::milliseconds timeout) {
  // Splitting at the last colon keeps those inside an IPv6 address in the host: "[::1]:7000" gives
  // "[::1]" and "7000", and the brackets come off before the lookup. parse_attach_address has made
  // sure that there is a colon.
  const std::size_t colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The length and digit checks come before std::stoul, so it cannot throw: it sees 99999 at most.
  // 65535 passes and 65536 is refused.
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
  if (!port_ok) return invalid_input(fmt::format("'{}' is not a valid host:port: invalid port value", text));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their text in
    // gai_strerror.
    const std::string reason = error == EAI_SYSTEM ? IoError::from_errno(errno).text : ::gai_strerror(error);
    return invalid_input(fmt::format("'{}' is not a valid host:port: {}", text, reason));
  }
  // Frees the address list on every return below, so candidates must not be used after this
  // function.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  if (found == nullptr) return invalid_input(fmt::format("'{}' resolved to no address", text));
  std::optional<IoError> last;
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    // Each address gets the full time-out, so three that do not respond can take 30 s at 10000 ms
    // each.
    Expected<int, IoError> fd = connect_one(*candidate, timeout);
    if (fd) return SchedulerTransport(*fd, AttachAddress::Kind::Tcp);
    last = std::move(fd).error();
  }
  // The list was not empty, so the loop ran and `last` is set; it holds the error of the last
  // address tried.
  return *last;
}

std::string tcp_label(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host) == nullptr) return "tcp:unknown";
    return fmt::format("tcp:{}:{}", host, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host) == nullptr) return "tcp:unknown";
    return fmt::format("tcp:[{}]:{}", host, ntohs(v6.sin6_port));
  }
  return "tcp:unknown";
}

}  // namespace

std::string AttachAddress::shown() const {
  return kind == Kind::Tcp ? fmt::format("tcp://{}", target) : fmt::format("unix:{}", target);
}

Expected<AttachAddress, IoError> parse_attach_address(std::string_view text) {
  const std::string_view address = trim(text);
  if (address.empty()) return invalid_input("an attach address must not be empty");
  // This prefix is tested first because its own colon would otherwise let the text pass as
  // host:port.
  if (address.starts_with("unix:")) {
    const std::string_view path = address.substr(5);
    if (path.empty()) return invalid_input("a unix attach address needs a socket path, e.g. unix:/run/drovek.sock");
    return AttachAddress{AttachAddress::Kind::Unix, std::string(path)};
  }
  std::string rest(address.starts_with("tcp://") ? address.substr(6) : address);
  if (rest.starts_with(':')) rest = "127.0.0.1" + rest;
  // Any colon is enough here; the port's value is checked in connect_tcp.
  if (rest.find(':') != std::string::npos) return AttachAddress{AttachAddress::Kind::Tcp, std::move(rest)};
  return invalid_input(fmt::format(
      "'{}' has no port \xe2\x80\x94 an attach address looks like host:port or unix:/run/drovek.sock", address));
}

SocketControls::~SocketControls() { ::close(fd_); }

protocol::IoStatus SocketControls::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

protocol::IoStatus SocketControls::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

void SocketControls::shutdown() { (void)::shutdown(fd_, SHUT_RDWR); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
SchedulerTransport::SchedulerTransport(SchedulerTransport&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_) {}

SchedulerTransport::~SchedulerTransport() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SchedulerTransport::peer_label() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const bool known = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (kind_ == AttachAddress::Kind::Tcp) return known ? tcp_label(address) : "tcp:unknown";
  const auto& local = reinterpret_cast<const sockaddr_un&>(address);
  // The kernel returns the address's real length, and a peer without a name has no path bytes at
  // all. The path need not end in a null, so strnlen stops at that length.
  const std::size_t path_bytes = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  const std::string_view path(local.sun_path, strnlen(local.sun_path, path_bytes));
  if (!known || path.empty()) return "unix:unnamed";
  return "unix:" + json::utf8_lossy(path);
}

Expected<TransportHandles, IoError> SchedulerTransport::split() {
  const int reading = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (reading < 0) return IoError::from_errno(errno);
  auto reader = std::make_unique<protocol::BufferedReader>(
      std::make_unique<protocol::FdSource>(reading, protocol::FdOwnership::Owned));
  // Both duplicates are made before fd_ is given away, so a failure here leaves the transport
  // still owning its socket.
  const int controlling = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (controlling < 0) return IoError::from_errno(errno);
  auto controls = std::make_shared<SocketControls>(controlling);
  return TransportHandles{std::move(reader), std::make_unique<SocketSink>(std::exchange(fd_, -1)),
                          std::move(controls)};
}

Expected<SchedulerTransport, IoError> connect_attach_address(const AttachAddress& address,
                                                             std::chrono::milliseconds connect_timeout) {
  if (address.kind == AttachAddress::Kind::Unix) return connect_unix(address.target);
  return connect_tcp(address.target, connect_timeout);
}

}  // namespace drovek::worker
