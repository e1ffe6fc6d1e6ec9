#pragma once
// Where an executor attaches: "unix:" and a socket path, or host:port over
// TCP ("tcp://" optional, ":port" meaning 127.0.0.1). The system only ever
// connects; the scheduler endpoint listens.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/protocol/error.hpp"
#include "core/protocol/stream.hpp"

namespace drovek::worker {

struct AttachAddress {
  enum class Kind { Tcp, Unix };
  Kind kind;
  // The host:port text to resolve, or the socket path.
  std::string target;

  // "tcp://host:port" or "unix:path", as error texts name it.
  std::string shown() const;
};

// The error's text is one of the three address messages; nothing is
// resolved or checked beyond the shape.
Expected<AttachAddress, protocol::IoError> parse_attach_address(std::string_view text);

// The socket's receive and send time-outs and its shutdown, on a
// descriptor of their own, so that they work while other threads read and
// write the socket.
class SocketControls {
 public:
  explicit SocketControls(int fd) : fd_(fd) {}
  SocketControls(const SocketControls&) = delete;
  SocketControls& operator=(const SocketControls&) = delete;
  ~SocketControls();

  // No duration clears the time-out: the call then blocks for as long as
  // it takes.
  protocol::IoStatus set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  protocol::IoStatus set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
  // Both directions; wakes a thread blocked reading any copy of the socket.
  // Its own failure is of no interest.
  void shutdown();

 private:
  int fd_;
};

struct TransportHandles {
  std::unique_ptr<protocol::BufferedReader> reader;
  // Unbuffered; the connection wraps it.
  std::unique_ptr<protocol::ByteSink> writer;
  std::shared_ptr<SocketControls> controls;
};

// A connected stream socket to a scheduler endpoint.
class SchedulerTransport {
 public:
  SchedulerTransport(int fd, AttachAddress::Kind kind) : fd_(fd), kind_(kind) {}
  SchedulerTransport(SchedulerTransport&& other) noexcept;
  SchedulerTransport(const SchedulerTransport&) = delete;
  SchedulerTransport& operator=(const SchedulerTransport&) = delete;
  ~SchedulerTransport();

  // "tcp:127.0.0.1:7000", "tcp:[::1]:7000", "unix:/path", "unix:unnamed",
  // "tcp:unknown".
  std::string peer_label() const;
  // The reader and the controls on duplicates of the descriptor, the
  // writer on the connected one; the transport is empty afterwards.
  Expected<TransportHandles, protocol::IoError> split();

 private:
  int fd_;
  AttachAddress::Kind kind_;
};

// Unix sockets connect without a time-out; each TCP address tried gets
// `connect_timeout`, and the first that connects is used, with TCP_NODELAY.
Expected<SchedulerTransport, protocol::IoError> connect_attach_address(const AttachAddress& address,
                                                                       std::chrono::milliseconds connect_timeout);

}  // namespace drovek::worker
