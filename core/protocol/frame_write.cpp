#include <span>
#include <string>

#include "core/protocol/constants.hpp"
#include "core/protocol/frame.hpp"

namespace drovek::protocol {
namespace {

// Checks everything before the first byte goes out: a frame the peer would
// have to reject (wrong length, over a limit) is refused whole, so the
// stream stays at a frame boundary.
ProtocolStatus write_frame(BufferedWriter& writer, std::uint64_t declared, std::string header,
                           std::span<const std::uint8_t> payload) {
  if (declared != payload.size()) return ProtocolError::payload_length_mismatch(declared, payload.size());
  if (declared > MAX_FRAME_PAYLOAD_BYTES) return ProtocolError::payload_too_large(declared);
  header.push_back('\n');
  if (header.size() > MAX_FRAME_HEADER_BYTES) return ProtocolError::header_too_large();
  auto status = writer.write_all(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  if (status.ok()) status = writer.write_all(payload);
  if (status.ok()) status = writer.flush();
  if (!status.ok()) return ProtocolError::io(std::move(status).error());
  return {};
}

}  // namespace

ProtocolStatus write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& message,
                                     std::span<const std::uint8_t> payload) {
  return write_frame(writer, message.declared_payload_len(), encode_scheduler_message(message), payload);
}

ProtocolStatus write_executor_frame(BufferedWriter& writer, const ExecutorMessage& message,
                                    std::span<const std::uint8_t> payload) {
  return write_frame(writer, message.declared_payload_len(), encode_executor_message(message), payload);
}

}  // namespace drovek::protocol
