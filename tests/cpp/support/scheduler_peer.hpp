/*
 * Plays the scheduler to an executor under test, over a connected pair of Unix sockets. The
 * constructor makes both ends, transport() gives one away, and the send and read methods work the
 * other through buffered protocol streams. Failed writes throw, while read() returns its error for
 * the test to inspect.
 */
#pragma once
// The scheduler's end of an executor connection, for tests: a socket pair
// whose other end the executor attaches over. Reads time out, so a test of
// an executor that misbehaves fails instead of hanging.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/worker/attach_address.hpp"

namespace drovek::testing {

class SchedulerPeer {
 public:
  SchedulerPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    executor_fd_ = fds[0];
    fd_ = fds[1];
    // Ten seconds per blocking receive, set on this end only; the executor's socket keeps its own
    // behaviour.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The reader owns a duplicate and closes it itself, while the writer borrows fd_, which the
    // destructor closes. Each descriptor is thus closed once.
    const int reading = ::dup(fd_);
    reader_ = std::make_unique<protocol::BufferedReader>(
        std::make_unique<protocol::FdSource>(reading, protocol::FdOwnership::Owned));
    writer_ = std::make_unique<protocol::BufferedWriter>(
        std::make_unique<protocol::FdSink>(fd_, protocol::FdOwnership::Borrowed));
  }
  ~SchedulerPeer() {
    // The writer goes first because it still refers to fd_, which is closed below.
    writer_.reset();
    reader_.reset();
    ::close(fd_);
    // Still set only if transport() was never called; after that the descriptor is no longer this
    // object's to close.
    if (executor_fd_ >= 0) ::close(executor_fd_);
  }

  // The executor's end, handed over once.
  worker::SchedulerTransport transport() {
    const int fd = executor_fd_;
    executor_fd_ = -1;
    return worker::SchedulerTransport(fd, worker::AttachAddress::Kind::Unix);
  }

  void send(const protocol::SchedulerMessage& message, std::vector<std::uint8_t> payload = {}) {
    if (!protocol::write_scheduler_frame(*writer_, message, payload)) throw std::runtime_error("peer write failed");
  }
  // Skips the framing, so a test can send malformed or partial frames. The flush pushes the bytes
  // out of the buffer at once.
  void send_raw(const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!writer_->write_all({data, bytes.size()}) || !writer_->flush()) throw std::runtime_error("peer write failed");
  }
  void send_ack(std::vector<std::string> capabilities = {"side_channel"}) {
    send(protocol::SchedulerMessage::HelloAck{"sched-1", 1, std::move(capabilities)});
  }

  protocol::ProtocolResult<protocol::ExecutorFrame> read() { return protocol::read_executor_frame(*reader_); }

  // The next frame that is not a heartbeat, within ten seconds.
  protocol::ExecutorFrame read_skipping_heartbeats() {
    // Needed beside the receive timeout, since steady heartbeats would keep every single read
    // succeeding and the loop running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = read();
      if (!frame) throw std::runtime_error("peer read failed: " + frame.error().to_string());
      if (!std::holds_alternative<protocol::ExecutorMessage::Heartbeat>(frame->message.body)) return std::move(*frame);
    }
    throw std::runtime_error("only heartbeats for ten seconds");
  }

  // The executor sees end of stream, yet this end can still read what it sends. Closing fd_ would
  // not do that, as the reader's duplicate keeps the socket open.
  void close_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  int executor_fd_ = -1;
  std::unique_ptr<protocol::BufferedReader> reader_;
  std::unique_ptr<protocol::BufferedWriter> writer_;
};

}  // namespace drovek::testing
