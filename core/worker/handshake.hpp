#pragma once
// Attaching an executor to a scheduler endpoint: connect, say hello, and
// take the hello_ack. Runs on the constructing thread before any of the
// executor's threads exist; it either yields a connection or one error
// text. Nothing is retried and nothing survives a failure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/protocol/error.hpp"
#include "core/protocol/stream.hpp"
#include "core/worker/attach_address.hpp"

namespace drovek::worker {

inline constexpr const char* kExecutorTarget = "drovek::worker::executor";
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

struct ExecutorConfig {
  std::string executor_id;
  std::string sdk = "python";
  std::string version = "1.0.0";
  std::vector<std::string> tasks;
  std::optional<std::string> token;
  std::chrono::milliseconds handshake_timeout{10'000};
  // The socket's send time-out for as long as it is open: no frame write
  // waits longer on a scheduler that stopped reading.
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds heartbeat_interval{5'000};
  std::chrono::milliseconds shutdown_budget{30'000};
  std::size_t task_log_capacity = 4096;
  std::uint32_t slots = 1;

  // The defaults, with `executor_id` given or "python-executor-" and a
  // new UUID version 7.
  static ExecutorConfig with_id(std::optional<std::string> executor_id);
};

// What the handshake hands to the session.
struct ExecutorConnection {
  ExecutorConfig config;
  std::string scheduler_id;
  std::string peer;
  std::vector<std::string> capabilities;
  // Positioned after the hello_ack.
  std::unique_ptr<protocol::BufferedReader> reader;
  std::shared_ptr<SocketControls> controls;
  // Every frame after the handshake is written under `writer_mutex`.
  std::unique_ptr<protocol::BufferedWriter> writer;
};

class AttachError {
 public:
  enum class Kind { Transport, Protocol, Refused };
  static AttachError transport(protocol::IoError error) { return AttachError(Kind::Transport, std::move(error.text)); }
  static AttachError protocol(const protocol::ProtocolError& error) { return AttachError(Kind::Protocol, error.to_string()); }
  static AttachError refused() { return AttachError(Kind::Refused, {}); }
  // The hello_ack did not come whole within the handshake time-out.
  static AttachError no_answer(std::chrono::milliseconds waited);

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  AttachError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

Expected<ExecutorConnection, AttachError> executor_hello(SchedulerTransport transport, ExecutorConfig config);

// Parse, connect and handshake; the error is the text the constructor
// raises.
Expected<ExecutorConnection, std::string> attach_executor(ExecutorConfig config, std::string_view address);

}  // namespace drovek::worker
