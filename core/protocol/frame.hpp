#pragma once
// Frame I/O: one frame is a compact JSON header line (at most
// MAX_FRAME_HEADER_BYTES with its line feed) followed by exactly the payload
// bytes the header declares (at most MAX_FRAME_PAYLOAD_BYTES). Blocking reads
// and writes of one frame of either family over a BufferedReader or
// BufferedWriter (stream.hpp), usable from any plain thread.
//
// Writers check the declared length against the payload and refuse frames
// over either limit, writing nothing; a write appends the whole frame and
// flushes before it returns, so frames of writers sharing one stream under a
// mutex never interleave. After a read error other than PeerClosed the
// stream is no longer known to be at a frame boundary.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol/error.hpp"
#include "core/protocol/executor_message.hpp"
#include "core/protocol/scheduler_message.hpp"
#include "core/protocol/stream.hpp"

namespace drovek::protocol {

struct SchedulerFrame {
  SchedulerMessage message;
  std::vector<std::uint8_t> payload;
  bool operator==(const SchedulerFrame&) const = default;
};

struct ExecutorFrame {
  ExecutorMessage message;
  std::vector<std::uint8_t> payload;
  bool operator==(const ExecutorFrame&) const = default;
};

// A frame of a type this side does not know, read whole and thrown away.
struct UnknownFrame {
  std::string frame_type;
  bool operator==(const UnknownFrame&) const = default;
};

// What the lenient read gives: a known frame or a skipped unknown one.
using IncomingFrame = std::variant<SchedulerFrame, UnknownFrame>;

// One header line, line feed included. PeerClosed when the stream ends
// before its first byte; Io UnexpectedEof "peer closed mid-header" when it
// ends inside; HeaderTooLarge after MAX_FRAME_HEADER_BYTES without one.
ProtocolResult<std::string> read_header_line(BufferedReader& reader);

ProtocolStatus write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& message,
                                     std::span<const std::uint8_t> payload);
ProtocolResult<SchedulerFrame> read_scheduler_frame(BufferedReader& reader);
// Like read_scheduler_frame, but a frame whose type is none of the family's
// is consumed with the payload its "payload_len", "result_len" or
// "extra_len" declares and returned as UnknownFrame.
ProtocolResult<IncomingFrame> read_scheduler_frame_lenient(BufferedReader& reader);

ProtocolStatus write_executor_frame(BufferedWriter& writer, const ExecutorMessage& message,
                                    std::span<const std::uint8_t> payload);
// An executor frame of an unknown type is MalformedHeader.
ProtocolResult<ExecutorFrame> read_executor_frame(BufferedReader& reader);

}  // namespace drovek::protocol
