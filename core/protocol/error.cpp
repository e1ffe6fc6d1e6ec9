/*
 * Builds protocol errors and renders their display text. Each factory fixes the kind and fills
 * only the slots that kind uses, with two numbers and one text shared between kinds. The display
 * text reads the same slots back by kind, so a factory and its case in to_string must agree on
 * what each slot means.
 */
#include "core/protocol/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/protocol/constants.hpp"

namespace drovek::protocol {

IoError IoError::from_errno(int error_number) {
  // The number is repeated after the system's message, so the text still identifies the error
  // where the wording differs between platforms.
  return {IoErrorKind::Os, error_number, fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number)};
}

ProtocolError ProtocolError::io(IoError error) {
  ProtocolError e(ProtocolErrorKind::Io);
  e.io_ = std::move(error);
  return e;
}

ProtocolError ProtocolError::peer_closed() { return ProtocolError(ProtocolErrorKind::PeerClosed); }

ProtocolError ProtocolError::header_too_large() { return ProtocolError(ProtocolErrorKind::HeaderTooLarge); }

ProtocolError ProtocolError::payload_too_large(std::uint64_t declared) {
  ProtocolError e(ProtocolErrorKind::PayloadTooLarge);
  // Only the declared length is stored; the limit shown beside it comes from the constant when the
  // text is made.
  e.first_ = declared;
  return e;
}

ProtocolError ProtocolError::malformed_header(std::string detail) {
  ProtocolError e(ProtocolErrorKind::MalformedHeader);
  e.detail_ = std::move(detail);
  return e;
}

ProtocolError ProtocolError::payload_length_mismatch(std::uint64_t declared, std::uint64_t supplied) {
  ProtocolError e(ProtocolErrorKind::PayloadLengthMismatch);
  // The order shows in the text: 10 and 7 read "declared 10 payload bytes but 7 were supplied".
  e.first_ = declared;
  e.second_ = supplied;
  return e;
}

ProtocolError ProtocolError::version_mismatch(std::uint32_t ours, std::uint32_t peers) {
  ProtocolError e(ProtocolErrorKind::VersionMismatch);
  e.first_ = ours;
  e.second_ = peers;
  return e;
}

ProtocolError ProtocolError::unexpected_frame(std::string expected_type) {
  ProtocolError e(ProtocolErrorKind::UnexpectedFrame);
  e.detail_ = std::move(expected_type);
  return e;
}

std::string ProtocolError::to_string() const {
  switch (kind_) {
    case ProtocolErrorKind::Io:
      // Only the text is shown; a caller that needs the kind or errno takes them from io_error().
      return fmt::format("protocol I/O error: {}", io_.text);
    case ProtocolErrorKind::PeerClosed:
      return "peer closed the connection";
    case ProtocolErrorKind::HeaderTooLarge:
      return fmt::format("frame header exceeds {} bytes", MAX_FRAME_HEADER_BYTES);
    case ProtocolErrorKind::PayloadTooLarge:
      return fmt::format("frame payload of {} bytes exceeds the {} byte limit", first_, MAX_FRAME_PAYLOAD_BYTES);
    case ProtocolErrorKind::MalformedHeader:
      return fmt::format("malformed frame header: {}", detail_);
    case ProtocolErrorKind::PayloadLengthMismatch:
      return fmt::format("frame declared {} payload bytes but {} were supplied", first_, second_);
    case ProtocolErrorKind::VersionMismatch:
      return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", first_, second_);
    case ProtocolErrorKind::UnexpectedFrame:
      return fmt::format("expected a {} frame", detail_);
  }
  // There is no default case, so a compiler can warn about an unhandled kind; this return is for
  // values outside the enumeration.
  return {};
}

}  // namespace drovek::protocol
