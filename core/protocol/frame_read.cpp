/*
 * Reads frames strictly in two steps: the header line is taken and decoded, then the payload
 * length the decoded message declares decides how many more bytes belong to the frame. Both steps
 * draw on the same BufferedReader, so the header reader must consume nothing past the line feed,
 * or the payload would start short. Payload bytes are either kept or dropped, and errors from the
 * reader are passed on as Io errors.
 */
#include "core/protocol/frame_read.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/protocol/constants.hpp"
#include "core/protocol/families.hpp"
#include "core/protocol/frame.hpp"

namespace drovek::protocol {
namespace frame {
namespace {

// Payload memory is zero-filled only this far ahead of the bytes received,
// so a peer that declares a large payload and stops short costs the one
// allocation but not the pages of a payload it never sent.
constexpr std::size_t kPayloadStep = 1 << 20;

IoError payload_cut_short() { return IoError::unexpected_eof("failed to fill whole buffer"); }

}  // namespace

ProtocolResult<std::vector<std::uint8_t>> read_payload(BufferedReader& reader, std::uint64_t declared) {
  if (declared > MAX_FRAME_PAYLOAD_BYTES) return ProtocolError::payload_too_large(declared);
  std::vector<std::uint8_t> payload;
  payload.reserve(static_cast<std::size_t>(declared));
  while (payload.size() < declared) {
    const std::size_t filled = payload.size();
    // The last step is whatever remains: 2621440 declared bytes are read as 1048576, 1048576 and
    // 524288.
    const std::size_t step = std::min<std::size_t>(kPayloadStep, static_cast<std::size_t>(declared) - filled);
    // Stays within the capacity reserved above, so growing never reallocates or copies the bytes
    // already received.
    payload.resize(filled + step);
    auto status = reader.read_exact(std::span(payload).subspan(filled));
    if (!status.ok()) return ProtocolError::io(std::move(status).error());
  }
  return payload;
}

ProtocolStatus skip_payload(BufferedReader& reader, std::uint64_t declared) {
  if (declared > MAX_FRAME_PAYLOAD_BYTES) return ProtocolError::payload_too_large(declared);
  while (declared > 0) {
    auto available = reader.fill_buf();
    if (!available.ok()) return ProtocolError::io(std::move(available).error());
    if (available->empty()) return ProtocolError::io(payload_cut_short());
    // The buffer may already hold the start of the next frame. With 10 bytes left to skip and 64
    // buffered, only 10 are consumed.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available->size(), declared));
    reader.consume(n);
    declared -= n;
  }
  return {};
}

}  // namespace frame

namespace {

template <class Message>
ProtocolResult<Message> read_header(BufferedReader& reader, const header::FamilySpec<Message>& family) {
  auto line = read_header_line(reader);
  if (!line.ok()) return std::move(line).error();
  return header::decode_line(family, *line);
}

}  // namespace

ProtocolResult<std::string> read_header_line(BufferedReader& reader) {
  std::string line;
  for (;;) {
    auto available = reader.fill_buf();
    if (!available.ok()) return ProtocolError::io(std::move(available).error());
    if (available->empty()) {
      if (line.empty()) return ProtocolError::peer_closed();
      return ProtocolError::io(IoError::unexpected_eof("peer closed mid-header"));
    }
    // The line is still shorter than the limit here, because the loop returns on reaching it, so
    // the subtraction can't wrap and at least one byte is looked at.
    const auto bytes = available->first(std::min(available->size(), MAX_FRAME_HEADER_BYTES - line.size()));
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
    // The line feed counts as taken; bytes after it stay buffered for the payload read.
    const std::size_t taken = newline != nullptr ? static_cast<std::size_t>(newline - bytes.data()) + 1 : bytes.size();
    line.append(reinterpret_cast<const char*>(bytes.data()), taken);
    reader.consume(taken);
    // Tested before the limit, so a line whose line feed is exactly the last permitted byte is
    // accepted.
    if (newline != nullptr) return line;
    if (line.size() == MAX_FRAME_HEADER_BYTES) return ProtocolError::header_too_large();
  }
}

ProtocolResult<SchedulerFrame> read_scheduler_frame(BufferedReader& reader) {
  auto message = read_header(reader, header::scheduler_family());
  if (!message.ok()) return std::move(message).error();
  // A malformed header has already returned by now, with its payload still unread, since no length
  // could be learned from it.
  auto payload = frame::read_payload(reader, message->declared_payload_len());
  if (!payload.ok()) return std::move(payload).error();
  return SchedulerFrame{std::move(message).value(), std::move(payload).value()};
}

ProtocolResult<ExecutorFrame> read_executor_frame(BufferedReader& reader) {
  auto message = read_header(reader, header::executor_family());
  if (!message.ok()) return std::move(message).error();
  auto payload = frame::read_payload(reader, message->declared_payload_len());
  if (!payload.ok()) return std::move(payload).error();
  return ExecutorFrame{std::move(message).value(), std::move(payload).value()};
}

}  // namespace drovek::protocol
