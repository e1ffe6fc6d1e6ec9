#pragma once
// The payload half of a frame read, shared by the strict and lenient reads.
#include <cstdint>
#include <vector>

#include "core/protocol/error.hpp"
#include "core/protocol/stream.hpp"

namespace drovek::protocol::frame {

// Exactly `declared` bytes, after the limit check: PayloadTooLarge takes no
// byte from the stream.
ProtocolResult<std::vector<std::uint8_t>> read_payload(BufferedReader& reader, std::uint64_t declared);

// Consumes `declared` bytes without keeping them, under the same limit.
ProtocolStatus skip_payload(BufferedReader& reader, std::uint64_t declared);

}  // namespace drovek::protocol::frame
