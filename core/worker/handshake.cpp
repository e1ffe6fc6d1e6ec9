/*
 * Runs the attach handshake and turns each way it can fail into text. attach_executor parses the
 * address, connects and calls executor_hello, which splits the transport, sets both time-outs,
 * writes the Hello and reads one frame in answer. A HelloAck of the same protocol version yields
 * an ExecutorConnection; anything else yields an AttachError, and the first failing step ends the
 * attempt.
 */
#include "core/worker/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"
#include "core/uuid.hpp"

namespace drovek::worker {

// Only an absent id is replaced; an empty string passed in is kept as the id.
ExecutorConfig ExecutorConfig::with_id(std::optional<std::string> executor_id) {
  ExecutorConfig config;
  config.executor_id = executor_id ? std::move(*executor_id) : fmt::format("{}-executor-{}", config.sdk, uuid_v7());
  return config;
}

std::string AttachError::to_string() const {
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("attach transport failed: {}", detail_);
    case Kind::Protocol:
      return detail_;
    case Kind::Refused:
      break;
  }
  return "the scheduler refused the attach (check the attach token)";
}

AttachError AttachError::no_answer(std::chrono::milliseconds waited) {
  // Whole seconds are shown as such: 10000 ms reads "10 s", while 1500 ms stays "1500 ms".
  const std::string span =
      waited.count() % 1000 == 0 ? fmt::format("{} s", waited.count() / 1000) : fmt::format("{} ms", waited.count());
  return AttachError(Kind::Protocol, fmt::format("no answer to the hello came from the scheduler within {}", span));
}

namespace {

// The socket's receive time-out passed: the read failed as one that would
// block, which the operating system's text ("Resource temporarily
// unavailable") does not say.
bool timed_out(const protocol::ProtocolError& error) {
  // Both errno names are tested because POSIX allows them to differ.
  return error.kind() == protocol::ProtocolErrorKind::Io && error.io_error().kind == protocol::IoErrorKind::Os &&
         (error.io_error().os_errno == EAGAIN || error.io_error().os_errno == EWOULDBLOCK);
}

}  // namespace

Expected<ExecutorConnection, AttachError> executor_hello(SchedulerTransport transport, ExecutorConfig config) {
  // Taken before split(), which leaves the transport without a descriptor to ask.
  std::string peer = transport.peer_label();
  Expected<TransportHandles, protocol::IoError> split = transport.split();
  if (!split) return AttachError::transport(std::move(split).error());
  TransportHandles handles = std::move(*split);
  // Set before the first write, so the Hello is covered as well; unlike the read time-out, it is
  // not cleared afterwards.
  if (auto set = handles.controls->set_write_timeout(config.write_timeout); !set) {
    return AttachError::transport(std::move(set).error());
  }
  if (auto set = handles.controls->set_read_timeout(config.handshake_timeout); !set) {
    return AttachError::transport(std::move(set).error());
  }
  auto writer = std::make_unique<protocol::BufferedWriter>(std::move(handles.writer));
  const protocol::ExecutorMessage hello = protocol::ExecutorMessage::Hello{
      config.executor_id, config.sdk, config.version, config.tasks, config.slots, protocol::WORKER_PROTOCOL_VERSION,
      config.token};
  if (auto written = protocol::write_executor_frame(*writer, hello, {}); !written) {
    return AttachError::protocol(written.error());
  }
  protocol::ProtocolResult<protocol::SchedulerFrame> answer = protocol::read_scheduler_frame(*handles.reader);
  if (!answer) {
    // A peer that closes the connection instead of answering counts as a refusal. This and the
    // time-out are picked out first, because the general protocol error would hide the likely
    // cause.
    if (answer.error().kind() == protocol::ProtocolErrorKind::PeerClosed) return AttachError::refused();
    if (timed_out(answer.error())) return AttachError::no_answer(config.handshake_timeout);
    return AttachError::protocol(answer.error());
  }
  // `ack` points into `answer`, so its fields are copied into the connection below while `answer`
  // still exists.
  const auto* ack = std::get_if<protocol::SchedulerMessage::HelloAck>(&answer->message.body);
  if (ack == nullptr) return AttachError::protocol(protocol::ProtocolError::unexpected_frame("hello_ack"));
  if (ack->protocol_version != protocol::WORKER_PROTOCOL_VERSION) {
    return AttachError::protocol(
        protocol::ProtocolError::version_mismatch(protocol::WORKER_PROTOCOL_VERSION, ack->protocol_version));
  }
  // The session's reads may wait any length of time for the next frame; with the handshake limit
  // left in place, a quiet scheduler would look like a failed read.
  if (auto cleared = handles.controls->set_read_timeout(std::nullopt); !cleared) {
    return AttachError::transport(std::move(cleared).error());
  }
  // Both log calls use `config`, so they have to come before the return statement moves it away.
  log::info(kExecutorTarget, "[drovek] executor {} attached to scheduler {} at {} with {} slot(s)", config.executor_id,
            ack->scheduler_id, peer, config.slots);
  // A missing side channel does not fail the attach: ExecutorSession looks for the same capability
  // and drops progress and log lines without it.
  if (std::find(ack->capabilities.begin(), ack->capabilities.end(), "side_channel") == ack->capabilities.end()) {
    log::info(kExecutorTarget,
              "[drovek] scheduler {} advertises no side-channel; progress and task logs from tasks on executor {} "
              "will be dropped",
              ack->scheduler_id, config.executor_id);
  }
  return ExecutorConnection{std::move(config),         ack->scheduler_id,         std::move(peer),
                            ack->capabilities,         std::move(handles.reader), std::move(handles.controls),
                            std::move(writer)};
}

Expected<ExecutorConnection, std::string> attach_executor(ExecutorConfig config, std::string_view address) {
  Expected<AttachAddress, protocol::IoError> parsed = parse_attach_address(address);
  if (!parsed) return std::move(parsed).error().text;
  Expected<SchedulerTransport, protocol::IoError> transport = connect_attach_address(*parsed, kConnectTimeout);
  if (!transport) return fmt::format("could not reach the scheduler at {}: {}", parsed->shown(), transport.error().text);
  Expected<ExecutorConnection, AttachError> connection = executor_hello(std::move(*transport), std::move(config));
  if (connection) return std::move(*connection);
  // The refusal text names the scheduler and the token to check, so it is returned without the
  // address prefix.
  if (connection.error().kind() == AttachError::Kind::Refused) return connection.error().to_string();
  return fmt::format("could not attach to {}: {}", parsed->shown(), connection.error().to_string());
}

}  // namespace drovek::worker
