#include <optional>
#include <string>

#include "core/protocol/families.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/frame_read.hpp"

namespace drovek::protocol {
namespace {

// The least of a header an executor needs to step over a frame that only a
// newer scheduler knows: its type and the length of what follows.
struct FramePreamble {
  std::string type;
  std::optional<std::uint64_t> payload_len;
};

bool is_length_member(std::string_view key) {
  return key == "payload_len" || key == "result_len" || key == "extra_len";
}

// nullopt when the header cannot be read even this far.
std::optional<FramePreamble> read_preamble(const header::ParsedHeader& parsed) {
  FramePreamble preamble;
  using Form = header::ParsedHeader::Form;
  if (parsed.form == Form::Array) {
    const auto& elements = parsed.elements;
    if (elements.empty() || elements.size() > 2) return std::nullopt;
    if (header::read_text(elements[0], preamble.type)) return std::nullopt;
    if (elements.size() == 2 && header::read_optional_u64(elements[1], preamble.payload_len)) return std::nullopt;
    return preamble;
  }
  if (parsed.form != Form::Object) return std::nullopt;
  bool has_type = false;
  bool has_length = false;
  for (const auto& member : parsed.members) {
    if (member.key == "type") {
      if (has_type || header::read_text(member.value, preamble.type)) return std::nullopt;
      has_type = true;
    } else if (is_length_member(member.key)) {
      if (has_length || header::read_optional_u64(member.value, preamble.payload_len)) return std::nullopt;
      has_length = true;
    }
  }
  if (!has_type) return std::nullopt;
  return preamble;
}

bool is_scheduler_type(std::string_view type) {
  for (auto known : SCHEDULER_MESSAGE_TYPES) {
    if (known == type) return true;
  }
  return false;
}

}  // namespace

ProtocolResult<IncomingFrame> read_scheduler_frame_lenient(BufferedReader& reader) {
  auto line = read_header_line(reader);
  if (!line.ok()) return std::move(line).error();
  auto parsed = header::parse_header_line(*line);
  if (!parsed.ok()) return ProtocolError::malformed_header(std::move(parsed).error());
  auto message = header::decode_parsed(header::scheduler_family(), *parsed);
  if (message.ok()) {
    auto payload = frame::read_payload(reader, message->declared_payload_len());
    if (!payload.ok()) return std::move(payload).error();
    return IncomingFrame(SchedulerFrame{std::move(message).value(), std::move(payload).value()});
  }
  // A known type with a faulty body is an error, never a skipped frame; and
  // what the family said is the better description either way.
  auto preamble = read_preamble(*parsed);
  if (!preamble || is_scheduler_type(preamble->type)) return ProtocolError::malformed_header(std::move(message).error());
  auto skipped = frame::skip_payload(reader, preamble->payload_len.value_or(0));
  if (!skipped.ok()) return std::move(skipped).error();
  return IncomingFrame(UnknownFrame{std::move(preamble->type)});
}

}  // namespace drovek::protocol
