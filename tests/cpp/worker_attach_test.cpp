/*
 * Checks how an executor reaches its scheduler: parsing the attach address, exchanging hello and
 * acknowledgement, and doing both over real sockets. The handshake cases run executor_hello
 * against a SchedulerPeer in the same thread, with the peer's answer written beforehand or left
 * out. The last case goes through attach_executor, which takes the address text, connects and
 * shakes hands, against a small listener on a thread of its own. Errors are compared by their full
 * text, so a change of wording in the worker breaks these tests.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/worker/handshake.hpp"
#include "support/scheduler_peer.hpp"
#include "support/temp_dir.hpp"

namespace drovek::worker {
namespace {

using protocol::ExecutorMessage;
using protocol::SchedulerMessage;
using testing::SchedulerPeer;

TEST(AttachAddress, ParsesBothKindsAndRefusesWhatCannotBeAnAddress) {
  struct Case {
    const char* text;
    const char* shown;  // empty: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"  unix:/tmp/s.sock \t", "unix:/tmp/s.sock", ""},
      {"unix:relative.sock", "unix:relative.sock", ""},
      {":7000", "tcp://127.0.0.1:7000", ""},
      {"tcp://:7000", "tcp://127.0.0.1:7000", ""},
      {"127.0.0.1:7000", "tcp://127.0.0.1:7000", ""},
      {"[::1]:7000", "tcp://[::1]:7000", ""},
      {"::1", "tcp://127.0.0.1::1", ""},
      {"UNIX:/x", "tcp://UNIX:/x", ""},
      {"", "", "an attach address must not be empty"},
      {" \xe3\x80\x80 ", "", "an attach address must not be empty"},
      {"unix:", "", "a unix attach address needs a socket path, e.g. unix:/run/drovek.sock"},
      {"unix:   ", "", "a unix attach address needs a socket path, e.g. unix:/run/drovek.sock"},
      {"localhost", "",
       "'localhost' has no port \xe2\x80\x94 an attach address looks like host:port or unix:/run/drovek.sock"},
      {"tcp://", "", "'tcp://' has no port \xe2\x80\x94 an attach address looks like host:port or unix:/run/drovek.sock"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_attach_address(c.text);
    // An empty `shown` selects the refusal branch, where only the error text is compared.
    if (*c.shown != '\0') {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
      EXPECT_EQ(parsed->shown(), c.shown) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text, c.error) << c.text;
    }
  }
}

// The task is listed twice so that the hello can show that names are passed on as configured,
// without removing duplicates. The short timeout keeps the case of the silent scheduler quick.
ExecutorConfig test_config(std::optional<std::string> token = std::nullopt) {
  ExecutorConfig config = ExecutorConfig::with_id("exec-1");
  config.tasks = {"tasks.add", "tasks.add"};
  config.slots = 3;
  config.token = std::move(token);
  config.handshake_timeout = std::chrono::milliseconds{300};
  return config;
}

TEST(ExecutorHandshake, SaysHelloAndTakesTheAck) {
  SchedulerPeer peer;
  // The answer is written before the hello is sent, so executor_hello finds it waiting and one
  // thread can play both sides.
  peer.send_ack({"side_channel", "other"});
  auto connection = executor_hello(peer.transport(), test_config("secret"));
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_EQ(connection->scheduler_id, "sched-1");
  EXPECT_EQ(connection->peer, "unix:unnamed");
  EXPECT_EQ(connection->capabilities, (std::vector<std::string>{"side_channel", "other"}));
  auto hello = peer.read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->message, ExecutorMessage(ExecutorMessage::Hello{"exec-1", "python", "1.0.0",
                                                                   {"tasks.add", "tasks.add"}, 3, 1, "secret"}));
}

TEST(ExecutorHandshake, EachWrongAnswerFailsWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<void(SchedulerPeer&)> answer;
    const char* error;
  };
  // Where the stream ends decides the error. An end before the first byte reads as a refused
  // attach, while an end inside the header is an I/O error. A well-formed frame of another type, a
  // wrong version and an unknown type each have a text of their own.
  const Case cases[] = {
      {"closed before a byte", [](SchedulerPeer& peer) { peer.close_write(); },
       "the scheduler refused the attach (check the attach token)"},
      {"job first",
       [](SchedulerPeer& peer) { peer.send(SchedulerMessage::Job{"j", "t", 0, 0, 0, "q", 0, {}, {}, {}}); },
       "expected a hello_ack frame"},
      {"other version", [](SchedulerPeer& peer) { peer.send(SchedulerMessage::HelloAck{"s", 2, {}}); },
       "protocol version mismatch: we speak 1, peer speaks 2"},
      {"unknown type", [](SchedulerPeer& peer) { peer.send_raw("{\"type\":\"welcome\"}\n"); },
       "malformed frame header: unknown variant `welcome`, expected one of `hello_ack`, `job`, `cancel`, `shutdown`"},
      {"half an answer", [](SchedulerPeer& peer) { peer.send_raw("{\"type\":\"hel"); peer.close_write(); },
       "protocol I/O error: peer closed mid-header"},
  };
  for (const Case& c : cases) {
    SchedulerPeer peer;
    c.answer(peer);
    auto connection = executor_hello(peer.transport(), test_config());
    ASSERT_FALSE(connection) << c.name;
    EXPECT_EQ(connection.error().to_string(), c.error) << c.name;
  }
}

TEST(ExecutorHandshake, ASilentSchedulerTimesOut) {
  SchedulerPeer peer;
  const auto started = std::chrono::steady_clock::now();
  auto connection = executor_hello(peer.transport(), test_config());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), AttachError::Kind::Protocol);
  EXPECT_EQ(connection.error().to_string(), "no answer to the hello came from the scheduler within 300 ms");
  // The bound lies 50 ms under the configured 300 ms, to leave room for timer rounding. It shows
  // that the handshake waited and did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{250});
}

// A listener that acknowledges one hello, on a thread of its own.
class Listener {
 public:
  // Serves a single connection. The reader and the writer only borrow the accepted descriptor,
  // since both use the same one, and the thread closes it once at the end. If accept fails, as it
  // does when the destructor shuts the socket down first, the thread just leaves.
  explicit Listener(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      const int accepted = ::accept(fd_, nullptr, nullptr);
      if (accepted < 0) return;
      protocol::BufferedReader reader(std::make_unique<protocol::FdSource>(accepted, protocol::FdOwnership::Borrowed));
      protocol::BufferedWriter writer(std::make_unique<protocol::FdSink>(accepted, protocol::FdOwnership::Borrowed));
      if (protocol::read_executor_frame(reader)) {
        (void)protocol::write_scheduler_frame(writer, SchedulerMessage::HelloAck{"listener", 1, {}}, {});
      }
      ::close(accepted);
    });
  }
  // Takes over the listening descriptor from the test. The shutdown wakes a thread still blocked
  // in accept, so that the join can end, and the descriptor is closed only when the thread no
  // longer uses it.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

TEST(AttachExecutor, ConnectsOverUnixSocketsAndTcp) {
  testing::TempDir dir;
  const std::string path = dir.file("s.sock");
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  std::snprintf(unix_address.sun_path, sizeof unix_address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
  // From here on the kernel queues connections, so the attach below may connect before the
  // listener's thread has reached accept.
  ASSERT_EQ(::listen(unix_fd, 1), 0);
  {
    Listener listener(unix_fd);
    auto connection = attach_executor(test_config(), " unix:" + path + " ");
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->scheduler_id, "listener");
    // The spaces around the address are gone from the name of the peer.
    EXPECT_EQ(connection->peer, "unix:" + path);
  }

  const int tcp_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in tcp_address{};
  tcp_address.sin_family = AF_INET;
  tcp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and getsockname reads it back for
  // the address to attach to.
  ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<sockaddr*>(&tcp_address), sizeof tcp_address), 0);
  socklen_t size = sizeof tcp_address;
  ASSERT_EQ(::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&tcp_address), &size), 0);
  ASSERT_EQ(::listen(tcp_fd, 1), 0);
  const int port = ntohs(tcp_address.sin_port);
  {
    Listener listener(tcp_fd);
    auto connection = attach_executor(test_config(), "tcp://:" + std::to_string(port));
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->peer, "tcp:127.0.0.1:" + std::to_string(port));
  }
  // The listener is gone now: nothing answers on that port.
  auto refused = attach_executor(test_config(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  // The text ends with the system's message and its errno as Linux numbers them: 111 for a refused
  // connection, and 2 below for a missing file.
  EXPECT_EQ(refused.error(), "could not reach the scheduler at tcp://127.0.0.1:" + std::to_string(port) +
                                 ": Connection refused (os error 111)");
  auto missing = attach_executor(test_config(), "unix:" + dir.file("missing.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not reach the scheduler at unix:" + dir.file("missing.sock") +
                                 ": No such file or directory (os error 2)");
  auto unresolvable = attach_executor(test_config(), "TCP://h:1");
  ASSERT_FALSE(unresolvable);
  EXPECT_TRUE(unresolvable.error().starts_with("could not reach the scheduler at tcp://TCP://h:1: 'TCP://h:1' is not a "
                                               "valid host:port: "))
      << unresolvable.error();
}

}  // namespace
}  // namespace drovek::worker
