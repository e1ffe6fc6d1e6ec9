#pragma once
// One fuzz input: feed arbitrary bytes to every frame read and check what
// comes back. Shared by the libFuzzer target and the bounded run in the unit
// tests. Returns a description of the first broken invariant, or nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/protocol/constants.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/memory_stream.hpp"

namespace drovek::protocol::fuzz {

// Frames read from one input; the input is at most a few frames long, this
// only stops a pathological one from running on.
inline constexpr int kMaxFramesPerInput = 64;

template <class Message>
std::optional<std::string> check_frame(const Message& message, std::span<const std::uint8_t> payload) {
  if (payload.size() != message.declared_payload_len()) return std::string("payload length differs from the header");
  // What was read must survive being written and read again.
  std::string out;
  auto writer = memory_writer(out);
  ProtocolStatus written;
  if constexpr (std::is_same_v<Message, SchedulerMessage>) {
    written = write_scheduler_frame(writer, message, payload);
  } else {
    written = write_executor_frame(writer, message, payload);
  }
  // An array-form header gains its member names and may no longer fit.
  if (!written.ok()) {
    if (written.error().kind() == ProtocolErrorKind::HeaderTooLarge) return std::nullopt;
    return "rewriting failed: " + written.error().to_string();
  }
  auto reader = memory_reader(out);
  if constexpr (std::is_same_v<Message, SchedulerMessage>) {
    auto again = read_scheduler_frame(reader);
    if (!again.ok()) return "rereading failed: " + again.error().to_string();
    if (again->message != message || !std::equal(payload.begin(), payload.end(), again->payload.begin(),
                                                  again->payload.end()))
      return "reread frame differs: " + encode_scheduler_message(message);
  } else {
    auto again = read_executor_frame(reader);
    if (!again.ok()) return "rereading failed: " + again.error().to_string();
    if (again->message != message || !std::equal(payload.begin(), payload.end(), again->payload.begin(),
                                                  again->payload.end()))
      return "reread frame differs: " + encode_executor_message(message);
  }
  return std::nullopt;
}

inline std::optional<std::string> read_all_frames(std::span<const std::uint8_t> data) {
  // The first byte picks how many bytes each read of the stream hands out.
  const std::size_t chunk = data.empty() ? 0 : data[0] % 17;
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());
  for (int mode = 0; mode < 3; ++mode) {
    BufferedReader reader(std::make_unique<MemorySource>(bytes, chunk));
    for (int i = 0; i < kMaxFramesPerInput; ++i) {
      std::optional<std::string> broken;
      if (mode == 0) {
        auto frame = read_scheduler_frame(reader);
        if (!frame.ok()) break;
        broken = check_frame(frame->message, frame->payload);
      } else if (mode == 1) {
        auto incoming = read_scheduler_frame_lenient(reader);
        if (!incoming.ok()) break;
        if (const auto* frame = std::get_if<SchedulerFrame>(&*incoming)) {
          broken = check_frame(frame->message, frame->payload);
        }
      } else {
        auto frame = read_executor_frame(reader);
        if (!frame.ok()) break;
        broken = check_frame(frame->message, frame->payload);
      }
      if (broken) return broken;
    }
  }
  return std::nullopt;
}

}  // namespace drovek::protocol::fuzz
