#pragma once
// The wire protocol's fixed numbers: the two frame limits that readers
// enforce and writers refuse to exceed, the buffer size of each end of a
// stream, and the protocol version both handshake messages carry.
#include <cstddef>
#include <cstdint>

namespace drovek::protocol {

// The longest header line a reader accepts, its line feed included.
inline constexpr std::size_t MAX_FRAME_HEADER_BYTES = 65536;
// The largest payload a frame may declare; exactly this size is accepted.
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD_BYTES = 67108864;
inline constexpr std::uint32_t WORKER_PROTOCOL_VERSION = 1;
// The buffer of each BufferedReader and BufferedWriter unless told otherwise.
inline constexpr std::size_t FRAME_STREAM_BUFFER_BYTES = 8192;

}  // namespace drovek::protocol
