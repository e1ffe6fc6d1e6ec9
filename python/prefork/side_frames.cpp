#include "python/prefork/side_frames.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/utf8.hpp"

namespace drovek::python::prefork {

namespace {

// The child writes its extra text as UTF-8, but the bytes come from another
// process: whatever they hold, the side channel gets valid text.
std::string repaired_utf8(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string repaired;
  repaired.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const json::Utf8Step step = json::utf8_next(text, pos);
    if (step.valid) {
      repaired.append(text.substr(pos, step.length));
    } else {
      json::append_utf8(repaired, 0xFFFD);
    }
    pos += step.length;
  }
  return repaired;
}

}  // namespace

std::optional<protocol::ExecutorFrame> route_child_side_frame(const worker::SideChannelSlot& slot,
                                                              protocol::ExecutorFrame frame) {
  using Message = protocol::ExecutorMessage;
  auto* progress = std::get_if<Message::Progress>(&frame.message.body);
  auto* log = std::get_if<Message::TaskLog>(&frame.message.body);
  if (progress == nullptr && log == nullptr) return frame;
  // Read afresh for every frame: the channel may come after the children.
  const std::shared_ptr<worker::SideChannel> channel = slot.get();
  if (!channel) return std::nullopt;
  if (progress != nullptr) {
    channel->forward_progress(progress->job_id, progress->progress);
    return std::nullopt;
  }
  std::optional<std::string> extra;
  if (log->extra_len) extra = repaired_utf8(frame.payload);
  channel->forward_task_log(log->job_id, log->task_name, log->level, log->message, std::move(extra));
  return std::nullopt;
}

}  // namespace drovek::python::prefork
