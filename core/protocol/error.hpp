#pragma once
// Errors of the wire protocol: `IoError` (what a byte stream reports) and
// `ProtocolError` (what every frame operation and decoder reports, with its
// fixed display text), plus `Expected<T, E>`, the value-or-error these
// operations return (`IoResult`, `ProtocolResult`, `ProtocolStatus`).
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace drovek::protocol {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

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
