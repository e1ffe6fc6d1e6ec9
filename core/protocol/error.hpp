#pragma once
// Errors of the wire protocol: `IoError` (what a byte stream reports) and
// `ProtocolError` (what every frame operation and decoder reports, with its
// fixed display text), and the results these operations return
// (`IoResult`, `ProtocolResult`, `ProtocolStatus`).
#include <cstdint>
#include <string>
#include <utility>

#include "core/expected.hpp"

namespace drovek::protocol {

// The protocol's results are the core's value-or-error, named here too.
using drovek::Expected;

enum class IoErrorKind : std::uint8_t {
  Os,             // the operating system refused; `os_errno` says why
  UnexpectedEof,  // the stream ended inside something that had to be whole
  WriteZero,      // the stream took no bytes at all
};

struct IoError {
  IoErrorKind kind;
  int os_errno = 0;  // set for Os only
  std::string text;

  static IoError from_errno(int error_number);
  static IoError unexpected_eof(std::string text) { return {IoErrorKind::UnexpectedEof, 0, std::move(text)}; }
  static IoError write_zero(std::string text) { return {IoErrorKind::WriteZero, 0, std::move(text)}; }
};

template <class T>
using IoResult = Expected<T, IoError>;
using IoStatus = Expected<void, IoError>;

enum class ProtocolErrorKind : std::uint8_t {
  Io,
  PeerClosed,
  HeaderTooLarge,
  PayloadTooLarge,
  MalformedHeader,
  PayloadLengthMismatch,
  VersionMismatch,
  UnexpectedFrame,
};

class ProtocolError {
 public:
  static ProtocolError io(IoError error);
  static ProtocolError peer_closed();
  static ProtocolError header_too_large();
  static ProtocolError payload_too_large(std::uint64_t declared);
  // `detail` is the JSON reader's (or a decoder's) own message.
  static ProtocolError malformed_header(std::string detail);
  static ProtocolError payload_length_mismatch(std::uint64_t declared, std::uint64_t supplied);
  static ProtocolError version_mismatch(std::uint32_t ours, std::uint32_t peers);
  // `expected_type` is a frame type name such as "hello_ack".
  static ProtocolError unexpected_frame(std::string expected_type);

  ProtocolErrorKind kind() const { return kind_; }
  // Io only.
  const IoError& io_error() const { return io_; }
  // MalformedHeader: the decoder's message; UnexpectedFrame: the type name.
  const std::string& detail() const { return detail_; }
  // PayloadTooLarge: the declared length; PayloadLengthMismatch: declared,
  // then supplied; VersionMismatch: ours, then the peer's.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  // The fixed display text, e.g. "peer closed the connection".
  std::string to_string() const;

 private:
  explicit ProtocolError(ProtocolErrorKind kind) : kind_(kind) {}

  ProtocolErrorKind kind_;
  IoError io_{IoErrorKind::Os, 0, {}};
  std::string detail_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

template <class T>
using ProtocolResult = Expected<T, ProtocolError>;
using ProtocolStatus = Expected<void, ProtocolError>;

}  // namespace drovek::protocol
