/*
 * Builds one error per row through the ProtocolError factories and compares its rendered text with
 * a literal, so a change of wording, of a printed limit or of number formatting fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/protocol/error.hpp"

namespace drovek::protocol {
namespace {

TEST(ProtocolErrorTest, DisplaysFixedTexts) {
  struct Case {
    ProtocolError error;
    std::string text;
  };
  // The widest values guard the number formatting: 18446744073709551615 is 2^64 - 1 and 4294967295
  // is 2^32 - 1, so a detour through a signed type of the same width would print -1. The errno row
  // relies on the platform's number for EPIPE.
  const Case cases[] = {
      {ProtocolError::io(IoError::unexpected_eof("peer closed mid-header")), "protocol I/O error: peer closed mid-header"},
      {ProtocolError::io(IoError::from_errno(EPIPE)), "protocol I/O error: Broken pipe (os error 32)"},
      {ProtocolError::peer_closed(), "peer closed the connection"},
      {ProtocolError::header_too_large(), "frame header exceeds 65536 bytes"},
      {ProtocolError::payload_too_large(18446744073709551615u),
       "frame payload of 18446744073709551615 bytes exceeds the 67108864 byte limit"},
      {ProtocolError::malformed_header("missing field `type`"), "malformed frame header: missing field `type`"},
      {ProtocolError::payload_length_mismatch(10, 9), "frame declared 10 payload bytes but 9 were supplied"},
      {ProtocolError::version_mismatch(1, 4294967295u), "protocol version mismatch: we speak 1, peer speaks 4294967295"},
      {ProtocolError::unexpected_frame("hello_ack"), "expected a hello_ack frame"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace drovek::protocol
